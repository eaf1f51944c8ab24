# libmosquitto's client library built from its Debian sources, for a system
# Debian ships it for Linux only (Windows, through mingw-w64): static, without
# the broker, its plugins or TLS (there is no OpenSSL for mingw-w64 in
# Debian), with its network thread on the compiler's own pthreads
# (winpthreads, linked in statically with acq.exe).
#   bash scripts/debian-source.sh mosquitto libmosquitto-dev
# prints the folder to give as ACQ_MOSQUITTO_SOURCE_DIR: the same version,
# with Debian's patches applied, as the Linux package.
set(ACQ_MOSQUITTO_SOURCE_DIR "" CACHE PATH
    "libmosquitto's Debian sources for this target (bash scripts/debian-source.sh mosquitto libmosquitto-dev prints them)")
set(_acq_mosquitto ${ACQ_MOSQUITTO_SOURCE_DIR})
if(NOT _acq_mosquitto OR NOT EXISTS "${_acq_mosquitto}/lib/mosquitto.c" OR NOT EXISTS "${_acq_mosquitto}/include/mosquitto.h")
  message(FATAL_ERROR "acq's --publish for ${CMAKE_SYSTEM_NAME} builds libmosquitto from its sources, and "
          "ACQ_MOSQUITTO_SOURCE_DIR (\"${ACQ_MOSQUITTO_SOURCE_DIR}\") holds none: run "
          "bash scripts/debian-source.sh mosquitto libmosquitto-dev and configure with "
          "-DACQ_MOSQUITTO_SOURCE_DIR=<the folder it prints> (or leave --publish out with -DACQDRV_MQTT=OFF)")
endif()
file(STRINGS "${_acq_mosquitto}/CMakeLists.txt" _acq_mosquitto_version REGEX "^set \\(VERSION ")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" _acq_mosquitto_version "${_acq_mosquitto_version}")
message(STATUS "acq's --publish: libmosquitto ${_acq_mosquitto_version} from ${_acq_mosquitto}, without TLS")

# it is C, where the rest of the project is C++
enable_language(C)
find_package(Threads REQUIRED)
# the client's own sources, as its lib/CMakeLists.txt lists them
set(_acq_mosquitto_sources
  actions.c callbacks.c connect.c handle_auth.c handle_connack.c handle_disconnect.c handle_ping.c
  handle_pubackcomp.c handle_publish.c handle_pubrec.c handle_pubrel.c handle_suback.c handle_unsuback.c
  helpers.c logging_mosq.c loop.c memory_mosq.c messages_mosq.c misc_mosq.c mosquitto.c net_mosq_ocsp.c
  net_mosq.c options.c packet_datatypes.c packet_mosq.c property_mosq.c read_handle.c send_connect.c
  send_disconnect.c send_mosq.c send_publish.c send_subscribe.c send_unsubscribe.c socks_mosq.c srv_mosq.c
  strings_mosq.c thread_mosq.c time_mosq.c tls_mosq.c utf8_mosq.c util_mosq.c util_topic.c will_mosq.c)
list(TRANSFORM _acq_mosquitto_sources PREPEND "${_acq_mosquitto}/lib/")
add_library(acq_mosquitto STATIC ${_acq_mosquitto_sources})
target_include_directories(acq_mosquitto SYSTEM PUBLIC "${_acq_mosquitto}/include")
target_include_directories(acq_mosquitto PRIVATE "${_acq_mosquitto}" "${_acq_mosquitto}/lib" "${_acq_mosquitto}/deps")
target_compile_definitions(acq_mosquitto PUBLIC LIBMOSQUITTO_STATIC
                           PRIVATE WITH_THREADING CMAKE "VERSION=\"${_acq_mosquitto_version}\"")
# its own code, not ours: built as its authors build it
target_compile_options(acq_mosquitto PRIVATE -w)
set_target_properties(acq_mosquitto PROPERTIES C_STANDARD 99 C_EXTENSIONS ON)
target_link_libraries(acq_mosquitto PUBLIC Threads::Threads $<$<BOOL:${WIN32}>:ws2_32>)
