# Tests of the POSIX platform backend: the termios mapping, the ports over
# real pseudo-terminals, and the time of day. Set up like acqdrv_add_test,
# with the "posix." prefix on every test so that `ctest -R posix` picks them
# out.
add_executable(test_posix
  posix/test_termios_settings.cpp
  posix/test_comm_pty.cpp
  posix/test_clock.cpp
  $<TARGET_OBJECTS:acqdrv_platform>)
target_include_directories(test_posix PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(test_posix PRIVATE GTest::gtest GTest::gtest_main pthread)
gtest_discover_tests(test_posix TEST_PREFIX "posix." DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
