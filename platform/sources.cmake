# The platform's pieces that every system shares, listed once for the
# backends (platform/posix, platform/win32) and the tests that link them.
#
# The network line: the line over a socket with its Telnet codec and port
# names, the port table and the planning of the waits.
set(ACQDRV_NET_LINE_SOURCES
  ${PROJECT_SOURCE_DIR}/platform/net/net_line.cpp
  ${PROJECT_SOURCE_DIR}/platform/wait_plan.cpp
  ${PROJECT_SOURCE_DIR}/platform/net/telnet_codec.cpp
  ${PROJECT_SOURCE_DIR}/platform/net/port_url.cpp
  ${PROJECT_SOURCE_DIR}/platform/port_table.cpp)
# With the COM functions written once and the settings-text reader: what a
# backend adds its device line, clock and errors to.
set(ACQDRV_PLATFORM_SHARED_SOURCES
  ${PROJECT_SOURCE_DIR}/platform/comm_door.cpp
  ${PROJECT_SOURCE_DIR}/platform/dcb_text.cpp
  ${ACQDRV_NET_LINE_SOURCES})
