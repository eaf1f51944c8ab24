# Unit tests of the library core on the fake platform.
add_library(acqdrv_fake_platform STATIC fakes/fake_platform.cpp fakes/test_settings.cpp
            ${PROJECT_SOURCE_DIR}/platform/wait_plan.cpp)
target_include_directories(acqdrv_fake_platform PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR})

acqdrv_add_test(test_core
  SOURCES unit/test_port.cpp unit/test_exchange.cpp unit/test_channels.cpp unit/test_host.cpp
          $<TARGET_OBJECTS:acqdrv_core> $<TARGET_OBJECTS:acqdrv_numbers>
  LIBS acqdrv_fake_platform)
