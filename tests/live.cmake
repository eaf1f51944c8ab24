# The live view of acq log: its pieces as unit tests, its server in process
# against cpp-httplib's own client and raw sockets, and the whole of it from
# the built acq against the simulator, through the API and in a headless
# Chromium.
if(TARGET acq_live)
  acqdrv_add_test(acq_live_parts_test SOURCES live/test_live_parts.cpp LIBS acq_live acq_host acqdrv_net_probe ${CMAKE_DL_LIBS})
  acqdrv_add_test(acq_live_view_test SOURCES live/test_live_view.cpp LIBS acq_live acq_host acqdrv_net_probe acqdrv_loopback ${CMAKE_DL_LIBS})
  target_compile_definitions(acq_live_parts_test PRIVATE ACQ_LIVE_SOURCE_DIR="${PROJECT_SOURCE_DIR}/tools/acq/live")
endif()

find_package(Python3 3.9 COMPONENTS Interpreter)
if(TARGET acq AND TARGET orphysim AND Python3_Interpreter_FOUND)
  set(_acq_live_environment "ACQ=$<TARGET_FILE:acq>" "ORPHYSIM=$<TARGET_FILE:orphysim>" "PYTHONDONTWRITEBYTECODE=1")
  add_test(NAME acq_live_api COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/live/test_live_api.py -v)
  set_tests_properties(acq_live_api PROPERTIES TIMEOUT 240 ENVIRONMENT "${_acq_live_environment}")
endif()

# The page in Debian's Chromium: python3-selenium belongs to the system's
# Python, which need not be the first python3 on the path.
if(TARGET acq AND TARGET orphysim)
  set(_acq_live_selenium_python "")
  foreach(_python IN ITEMS "${Python3_EXECUTABLE}" /usr/bin/python3)
    if(_python AND NOT _acq_live_selenium_python)
      execute_process(COMMAND "${_python}" -c "import selenium" RESULT_VARIABLE _no_selenium OUTPUT_QUIET ERROR_QUIET)
      if(_no_selenium EQUAL 0)
        set(_acq_live_selenium_python "${_python}")
      endif()
    endif()
  endforeach()
  if(_acq_live_selenium_python)
    add_test(NAME acq_live_page COMMAND ${_acq_live_selenium_python} ${CMAKE_CURRENT_SOURCE_DIR}/live/test_live_page.py -v)
    set_tests_properties(acq_live_page PROPERTIES TIMEOUT 300
      ENVIRONMENT "ACQ=$<TARGET_FILE:acq>;ORPHYSIM=$<TARGET_FILE:orphysim>;PYTHONDONTWRITEBYTECODE=1")
  else()
    message(STATUS "acq_live_page test skipped: no Python with selenium (apt-get install python3-selenium chromium chromium-driver)")
  endif()
endif()
