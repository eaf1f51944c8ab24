# Reliability: every channel value on the fake platform, faults on a real
# pseudo-terminal, calls from several threads and processes at once, and the
# fuzz targets (libFuzzer under clang; their seed corpora run as plain tests
# with any compiler). Every test is named "reliability.<suite>.<case>", so
# `ctest -R reliability` picks them out and `ctest -R reliability.Concurrency`
# the thread tests alone.
option(ACQDRV_FUZZ "Build the libFuzzer targets (clang only)" OFF)

# acqdrv_add_reliability_test(NAME SOURCES... [LIBS ...] [DEFINES ...])
function(acqdrv_add_reliability_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;DEFINES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${ACQDRV_EXTENDED_LIBRARY} GTest::gtest GTest::gtest_main pthread)
  target_compile_definitions(${name} PRIVATE ${T_DEFINES})
  gtest_discover_tests(${name} TEST_PREFIX "reliability." DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endfunction()

# The library core on the fake platform: the channel sweep and the thread
# tests that need no device.
acqdrv_add_reliability_test(test_reliability_fake
  SOURCES reliability/test_channel_sweep.cpp reliability/test_threads_fake.cpp
          $<TARGET_OBJECTS:acqdrv_core> $<TARGET_OBJECTS:acqdrv_numbers>
  LIBS acqdrv_fake_platform)

if(TARGET orphysim)
  set(_rel_paths
    ORPHYSIM_PATH="${ACQDRV_SIMULATOR_PATH}"
    ACQDRV1_PATH="$<TARGET_FILE:acqdrv1>"
    ACQDRV2_PATH="$<TARGET_FILE:acqdrv2>")

  # The built deliverables in fresh host processes against the simulator.
  acqdrv_add_reliability_test(test_reliability_pty
    SOURCES e2e/e2e_support.cpp reliability/pty_support.cpp
            reliability/test_line_faults.cpp reliability/test_port_faults.cpp
            reliability/test_concurrency.cpp reliability/test_process_life.cpp
    LIBS ${CMAKE_DL_LIBS}
    DEFINES ${_rel_paths})
  add_dependencies(test_reliability_pty orphysim acqdrv1 acqdrv2)

  # The core linked with the real backend into the test itself, so that the
  # test can look at the library's PortId across an unplug and replug.
  acqdrv_add_reliability_test(test_reliability_linked
    SOURCES e2e/e2e_support.cpp reliability/pty_support.cpp reliability/test_replug_linked.cpp
            reliability/test_drain_linked.cpp
            fakes/test_settings.cpp
            $<TARGET_OBJECTS:acqdrv_core> $<TARGET_OBJECTS:acqdrv_numbers> $<TARGET_OBJECTS:acqdrv_platform>
    LIBS ${CMAKE_DL_LIBS}
    DEFINES ${_rel_paths})
  add_dependencies(test_reliability_linked orphysim acqdrv1 acqdrv2)
endif()

# Fuzz targets. Each is one LLVMFuzzerTestOneInput; corpus_runner.cpp feeds it
# the committed seed corpus so that every build checks the seeds, and under
# clang with ACQDRV_FUZZ the same source becomes a libFuzzer binary.
# The real-number checks compare with the C library's long double, the x87
# format only on x86.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86|x86)$")
  set(_fuzz_targets fuzz_text_to_int fuzz_text_to_real fuzz_keep_numeric fuzz_reply_line fuzz_telnet_codec)
else()
  set(_fuzz_targets fuzz_text_to_int fuzz_keep_numeric fuzz_telnet_codec)
endif()
foreach(target ${_fuzz_targets})
  set(_sources fuzz/${target}.cpp $<TARGET_OBJECTS:acqdrv_core> $<TARGET_OBJECTS:acqdrv_numbers>
    ${PROJECT_SOURCE_DIR}/platform/net/telnet_codec.cpp)
  add_executable(${target}_seeds fuzz/corpus_runner.cpp ${_sources})
  target_include_directories(${target}_seeds PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target}_seeds PRIVATE acqdrv_fake_platform)
  add_test(NAME reliability.fuzz_seeds.${target}
    COMMAND ${target}_seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${target})
  set_tests_properties(reliability.fuzz_seeds.${target} PROPERTIES TIMEOUT 60)

  if(ACQDRV_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(${target} ${_sources})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PRIVATE acqdrv_fake_platform)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  endif()
endforeach()
if(ACQDRV_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(WARNING "ACQDRV_FUZZ needs clang; only the seed runners are built")
endif()
