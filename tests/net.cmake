# Network serial ports: the Telnet / Com Port Control codec and the port
# names on their own, then the real backends through a real ser2net. Every
# test is named "net.<suite>.<case>", so `ctest -R net` picks them out.
add_executable(test_net_codec
  net/test_telnet_codec.cpp
  net/test_port_url.cpp
  ${PROJECT_SOURCE_DIR}/platform/net/telnet_codec.cpp
  ${PROJECT_SOURCE_DIR}/platform/net/port_url.cpp)
target_include_directories(test_net_codec PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(test_net_codec PRIVATE PORT_URL_CASES="${CMAKE_CURRENT_SOURCE_DIR}/data/port_urls.tsv")
target_link_libraries(test_net_codec PRIVATE GTest::gtest GTest::gtest_main pthread)
gtest_discover_tests(test_net_codec TEST_PREFIX "net." DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

# The deliverables in fresh host processes, their port behind a real ser2net
# that bridges the simulator's pty.
if(TARGET orphysim)
  add_executable(test_net_ser2net
    net/test_ser2net.cpp net/ser2net_support.cpp net/loopback_port.cpp e2e/e2e_support.cpp)
  target_include_directories(test_net_ser2net PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(test_net_ser2net PRIVATE GTest::gtest GTest::gtest_main pthread ${CMAKE_DL_LIBS})
  target_compile_definitions(test_net_ser2net PRIVATE
    ORPHYSIM_PATH="$<TARGET_FILE:orphysim>"
    ACQDRV1_PATH="$<TARGET_FILE:acqdrv1>"
    ACQDRV2_PATH="$<TARGET_FILE:acqdrv2>")
  add_dependencies(test_net_ser2net orphysim acqdrv1 acqdrv2)
  gtest_discover_tests(test_net_ser2net TEST_PREFIX "net." DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endif()

# The POSIX network line on its own and the probe for tools, against the
# same real ser2net.
if(TARGET orphysim)
  add_executable(test_net_posix
    net/test_net_posix.cpp net/ser2net_support.cpp net/loopback_port.cpp e2e/e2e_support.cpp)
  target_include_directories(test_net_posix PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(test_net_posix PRIVATE acqdrv_net_probe GTest::gtest GTest::gtest_main pthread ${CMAKE_DL_LIBS})
  target_compile_definitions(test_net_posix PRIVATE
    ORPHYSIM_PATH="$<TARGET_FILE:orphysim>"
    ACQDRV1_PATH="$<TARGET_FILE:acqdrv1>"
    ACQDRV2_PATH="$<TARGET_FILE:acqdrv2>")
  add_dependencies(test_net_posix orphysim)
  gtest_discover_tests(test_net_posix TEST_PREFIX "net." DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endif()

# The deliverables against a scripted Telnet server on 127.0.0.1 and behind
# a real ser2net: no stale line reaches a reading.
if(TARGET orphysim)
  add_executable(test_net_stale
    net/test_net_stale.cpp net/ser2net_support.cpp net/loopback_port.cpp e2e/e2e_support.cpp)
  target_include_directories(test_net_stale PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(test_net_stale PRIVATE GTest::gtest GTest::gtest_main pthread ${CMAKE_DL_LIBS})
  target_compile_definitions(test_net_stale PRIVATE
    ORPHYSIM_PATH="$<TARGET_FILE:orphysim>"
    ACQDRV1_PATH="$<TARGET_FILE:acqdrv1>"
    ACQDRV2_PATH="$<TARGET_FILE:acqdrv2>")
  add_dependencies(test_net_stale orphysim acqdrv1 acqdrv2)
  gtest_discover_tests(test_net_stale TEST_PREFIX "net." DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 180)
endif()

# The network line's read, drain and flush paths over a scripted server (a
# fake socket on a fake clock): control runs longer than any buffer.
add_executable(test_net_line
  net/test_net_line.cpp
  fakes/fake_socket.cpp
  ${PROJECT_SOURCE_DIR}/platform/net/net_line.cpp
  ${PROJECT_SOURCE_DIR}/platform/net/telnet_codec.cpp
  ${PROJECT_SOURCE_DIR}/platform/net/port_url.cpp
  ${PROJECT_SOURCE_DIR}/platform/port_table.cpp
  ${PROJECT_SOURCE_DIR}/platform/wait_plan.cpp)
target_include_directories(test_net_line PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(test_net_line PRIVATE GTest::gtest GTest::gtest_main pthread)
gtest_discover_tests(test_net_line TEST_PREFIX "net." DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

# The look that tools take and host names through the deliverables, against
# real servers: ser2net, and python3-serial's RFC 2217 example server behind
# socat, which serves one client at a time.
if(TARGET orphysim)
  add_executable(test_net_edges
    net/test_net_probe.cpp net/test_net_names.cpp net/single_client_support.cpp net/ser2net_support.cpp net/loopback_port.cpp
    e2e/e2e_support.cpp)
  target_include_directories(test_net_edges PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(test_net_edges PRIVATE acqdrv_net_probe GTest::gtest GTest::gtest_main pthread ${CMAKE_DL_LIBS})
  target_compile_definitions(test_net_edges PRIVATE
    ORPHYSIM_PATH="$<TARGET_FILE:orphysim>"
    ACQDRV1_PATH="$<TARGET_FILE:acqdrv1>"
    ACQDRV2_PATH="$<TARGET_FILE:acqdrv2>")
  add_dependencies(test_net_edges orphysim acqdrv1 acqdrv2)
  gtest_discover_tests(test_net_edges TEST_PREFIX "net." DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endif()

# The time of each call against peers that do not serve: a pty and loopback
# TCP listeners of the test's own.
if(TARGET orphysim)
  add_executable(test_net_bounds net/test_net_bounds.cpp e2e/e2e_support.cpp)
  target_include_directories(test_net_bounds PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(test_net_bounds PRIVATE GTest::gtest GTest::gtest_main pthread ${CMAKE_DL_LIBS})
  target_compile_definitions(test_net_bounds PRIVATE
    ORPHYSIM_PATH="${ACQDRV_SIMULATOR_PATH}"
    ACQDRV1_PATH="$<TARGET_FILE:acqdrv1>"
    ACQDRV2_PATH="$<TARGET_FILE:acqdrv2>")
  add_dependencies(test_net_bounds acqdrv1 acqdrv2)
  gtest_discover_tests(test_net_bounds TEST_PREFIX "net." DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endif()
