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

# acqdrv_add_net_test(NAME SOURCES... [LIBS ...] [TIMEOUT S]): the deliverables
# and the simulator in fresh host processes against real servers on
# loopback, started by ser2net_support and the loopback library.
function(acqdrv_add_net_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES} net/ser2net_support.cpp e2e/e2e_support.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE acqdrv_loopback ${T_LIBS} GTest::gtest GTest::gtest_main pthread ${CMAKE_DL_LIBS})
  target_compile_definitions(${name} PRIVATE
    ORPHYSIM_PATH="$<TARGET_FILE:orphysim>"
    ACQDRV1_PATH="$<TARGET_FILE:acqdrv1>"
    ACQDRV2_PATH="$<TARGET_FILE:acqdrv2>")
  add_dependencies(${name} orphysim acqdrv1 acqdrv2)
  gtest_discover_tests(${name} TEST_PREFIX "net." DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

if(TARGET orphysim)
  # the deliverables with their port behind a real ser2net that bridges the
  # simulator's pty
  acqdrv_add_net_test(test_net_ser2net SOURCES net/test_ser2net.cpp)
  # the POSIX network line on its own and the probe for tools, against the
  # same real ser2net
  acqdrv_add_net_test(test_net_posix SOURCES net/test_net_posix.cpp LIBS acqdrv_net_probe)
  # the deliverables against a scripted Telnet server on 127.0.0.1 and behind
  # a real ser2net: no stale line reaches a reading
  acqdrv_add_net_test(test_net_stale SOURCES net/test_net_stale.cpp TIMEOUT 180)
  # the look that tools take and host names through the deliverables, against
  # real servers: ser2net, and python3-serial's RFC 2217 example server behind
  # socat, which serves one client at a time
  acqdrv_add_net_test(test_net_edges
    SOURCES net/test_net_probe.cpp net/test_net_names.cpp net/single_client_support.cpp LIBS acqdrv_net_probe)
endif()

# The network line's read, drain and flush paths over a scripted server (a
# fake socket on a fake clock): control runs longer than any buffer.
add_executable(test_net_line
  net/test_net_line.cpp
  fakes/fake_socket.cpp
  ${ACQDRV_NET_LINE_SOURCES})
target_include_directories(test_net_line PRIVATE ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(test_net_line PRIVATE GTest::gtest GTest::gtest_main pthread)
gtest_discover_tests(test_net_line TEST_PREFIX "net." DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)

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
