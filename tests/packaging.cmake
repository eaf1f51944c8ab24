# Packaging and the newcomer's path: the install as the shared-library
# conventions have it (versioned names, pkg-config, the Python package,
# pip), and the README's set-up and example session run as written. They
# load the libraries into programs that no sanitizer instruments, so a
# sanitizer build leaves them out.
find_package(Python3 3.9 COMPONENTS Interpreter)
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  message(STATUS "packaging and README tests left out: a sanitizer build")
elseif(Python3_Interpreter_FOUND AND TARGET acq AND TARGET orphysim)
  add_test(NAME packaging
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/test_packaging.py)
  set_tests_properties(packaging PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "ORPHYSIM=$<TARGET_FILE:orphysim>;BUILD_DIR=${PROJECT_BINARY_DIR};SOURCE_DIR=${PROJECT_SOURCE_DIR};CMAKE=${CMAKE_COMMAND};CMAKE_GENERATOR=${CMAKE_GENERATOR};CXX=${CMAKE_CXX_COMPILER};PYTHONDONTWRITEBYTECODE=1")
  # builds a fresh copy of the checkout, as scripts/demo.sh does
  add_test(NAME readme_session
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/test_readme.py)
  set_tests_properties(readme_session PROPERTIES
    TIMEOUT 900
    ENVIRONMENT "SOURCE_DIR=${PROJECT_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
else()
  message(STATUS "packaging and README tests skipped: they need Python 3.9+, acq and orphysim")
endif()
