# The Python package's tests: the built libraries, loaded through ctypes in
# host processes of their own, against the simulator on a pseudo-terminal.
find_package(Python3 3.9 COMPONENTS Interpreter)

if(Python3_Interpreter_FOUND AND TARGET acqdrv1 AND TARGET acqdrv2 AND TARGET orphysim)
  add_test(NAME python_module
    COMMAND ${Python3_EXECUTABLE} -m unittest discover -s ${PROJECT_SOURCE_DIR}/python/tests -v)
  set_tests_properties(python_module PROPERTIES
    TIMEOUT 180
    ENVIRONMENT "ACQDRV_LIBRARY_PATH=$<TARGET_FILE_DIR:acqdrv1>;ACQDRV_ORPHYSIM=$<TARGET_FILE:orphysim>;ACQDRV_ACQ=$<$<TARGET_EXISTS:acq>:$<TARGET_FILE:acq>>;PYTHONDONTWRITEBYTECODE=1")
else()
  message(STATUS "python_module test skipped: needs Python 3.9+, the libraries and the simulator")
endif()
