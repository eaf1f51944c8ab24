# The live view of acq log: its pieces as unit tests, its server in process
# against cpp-httplib's own client and raw sockets, and the whole of it from
# the built acq against the simulator, through the API and in a headless
# Chromium.
if(TARGET acq_live)
  acqdrv_add_test(acq_live_parts_test SOURCES live/test_live_parts.cpp LIBS acq_live acq_host acqdrv_net_probe ${CMAKE_DL_LIBS})
  acqdrv_add_test(acq_live_view_test SOURCES live/test_live_view.cpp LIBS acq_live acq_host acqdrv_net_probe ${CMAKE_DL_LIBS})
  target_compile_definitions(acq_live_parts_test PRIVATE ACQ_LIVE_SOURCE_DIR="${PROJECT_SOURCE_DIR}/tools/acq/live")
endif()
