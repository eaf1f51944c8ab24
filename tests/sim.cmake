# The simulator's own tests: its signal shapes, fault modes, listen address and
# Telnet server checked against their documented examples, and the program
# itself over a real pseudo-terminal and over loopback TCP.
if(TARGET orphysim)
  # a cross build's tests cannot start its own simulator program: the model only
  set(_sim_sources sim/model_test.cpp sim/net_model_test.cpp)
  if(NOT CMAKE_CROSSCOMPILING)
    list(APPEND _sim_sources sim/orphysim_test.cpp)
  endif()
  acqdrv_add_test(orphysim_test
    SOURCES ${_sim_sources}
    LIBS orphysim_model)
  target_compile_definitions(orphysim_test PRIVATE ORPHYSIM_PATH="$<TARGET_FILE:orphysim>"
    ORPHYSIM_SOURCE_DIR="${PROJECT_SOURCE_DIR}/tools/orphysim")
  add_dependencies(orphysim_test orphysim)
endif()

# The simulator on a TCP port, as its clients meet it, and the library as one.
if(TARGET orphysim AND TARGET acqdrv1)
  acqdrv_add_test(orphysim_listen_test
    SOURCES sim/listen_test.cpp e2e/e2e_support.cpp
    LIBS ${CMAKE_DL_LIBS})
  target_compile_definitions(orphysim_listen_test PRIVATE
    ORPHYSIM_PATH="${ACQDRV_SIMULATOR_PATH}"
    ACQDRV1_PATH="$<TARGET_FILE:acqdrv1>"
    ACQDRV2_PATH="$<TARGET_FILE:acqdrv2>")
  add_dependencies(orphysim_listen_test orphysim acqdrv1 acqdrv2)
endif()

# The simulator on a TCP port against clients we did not write: pyserial's
# (the system's python3-serial, so the system's Python) and socat.
if(TARGET orphysim AND NOT CMAKE_CROSSCOMPILING)
  find_program(ACQDRV_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(ACQDRV_SYSTEM_PYTHON)
    add_test(NAME orphysim_listen_peers
      COMMAND ${ACQDRV_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/sim/test_listen_peers.py -v)
    set_tests_properties(orphysim_listen_peers PROPERTIES
      TIMEOUT 120
      ENVIRONMENT "ORPHYSIM=$<TARGET_FILE:orphysim>;PYTHONDONTWRITEBYTECODE=1")
  else()
    message(STATUS "orphysim_listen_peers skipped: no /usr/bin/python3 for python3-serial")
  endif()
endif()
