# Unit tests of the library core on the fake platform.
add_library(acqdrv_fake_platform STATIC fakes/fake_platform.cpp fakes/test_settings.cpp
            ${PROJECT_SOURCE_DIR}/platform/wait_plan.cpp)
target_include_directories(acqdrv_fake_platform PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})

# A host that calls with floating-point exceptions unmasked, in a child process.
set(_boundary_tests "")
set(_rude_caller "")
if(ACQDRV_X86_HOST)
  add_library(acqdrv_rude_caller STATIC fakes/rude_caller.cpp)
  target_include_directories(acqdrv_rude_caller PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(acqdrv_rude_caller PUBLIC GTest::gtest m)
  set(_boundary_tests unit/test_boundary.cpp)
  set(_rude_caller acqdrv_rude_caller)
endif()

acqdrv_add_test(test_core
  SOURCES unit/test_port.cpp unit/test_exchange.cpp unit/test_channels.cpp unit/test_host.cpp
          ${_boundary_tests} unit/test_header_helpers.cpp
          $<TARGET_OBJECTS:acqdrv_core> $<TARGET_OBJECTS:acqdrv_numbers>
  LIBS acqdrv_fake_platform ${_rude_caller})

# The COM door's rules on a scripted backend of devices, servers and a clock
# that moves only when the door sleeps or waits.
acqdrv_add_test(test_comm_door
  SOURCES unit/test_comm_door.cpp fakes/fake_line.cpp
          ${PROJECT_SOURCE_DIR}/platform/comm_door.cpp
          ${PROJECT_SOURCE_DIR}/platform/port_table.cpp
          ${PROJECT_SOURCE_DIR}/platform/wait_plan.cpp
          ${PROJECT_SOURCE_DIR}/platform/net/net_line.cpp
          ${PROJECT_SOURCE_DIR}/platform/net/telnet_codec.cpp
          ${PROJECT_SOURCE_DIR}/platform/net/port_url.cpp)

# The platform's rules that no system is in: the settings text, the port
# table and the plan of a wait on the clock.
acqdrv_add_test(test_platform_rules
  SOURCES unit/test_dcb_text.cpp unit/test_port_table.cpp unit/test_wait_plan.cpp
          ${PROJECT_SOURCE_DIR}/platform/dcb_text.cpp
          ${PROJECT_SOURCE_DIR}/platform/port_table.cpp
          ${PROJECT_SOURCE_DIR}/platform/wait_plan.cpp)

# The Windows COM port names, a rule that needs no Windows.
acqdrv_add_test(test_com_name SOURCES unit/test_com_name.cpp ${PROJECT_SOURCE_DIR}/platform/win32/com_name.cpp)
