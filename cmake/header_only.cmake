# Header-only dependencies (CLI11, cpp-httplib, ...) for native and cross builds.
# A cross toolchain file confines the search to the target's root
# (/usr/<triple>), where Debian's cross packages put no headers of their own:
# a header that no architecture compiles into anything is installed once, for
# the host, in /usr/include. Such a header is taken from there, through a
# folder in the build tree that holds a link to it alone, so that the rest of
# the host's /usr/include (its libc, its other headers) stays out of the build.
include_guard(GLOBAL)

# Where a cross build looks for the host's header-only packages.
set(ACQDRV_HOST_INCLUDE_DIRS /usr/local/include /usr/include
    CACHE STRING "Host folders in which a cross build looks for header-only dependencies")

# acqdrv_header_only(TARGET <imported target> HEADER <path as included>
#                    PACKAGE <Debian package> [VARIABLE <cache variable>] [WHAT <for the message>]
#                    [HINT <another way out, for the message>])
# Defines TARGET as an interface target that adds the folder holding HEADER.
# Looks in this order: VARIABLE when the user gave it (a folder holding HEADER),
# the target's own root, then (cross builds) the host's include folders.
# Stops with the real cause when the header is found nowhere.
#   acqdrv_header_only(TARGET CLI11::CLI11 HEADER CLI/CLI.hpp PACKAGE libcli11-dev)
#   acqdrv_header_only(TARGET httplib::httplib HEADER httplib.h PACKAGE libcpp-httplib-dev)
function(acqdrv_header_only)
  cmake_parse_arguments(H "" "TARGET;HEADER;PACKAGE;VARIABLE;WHAT;HINT" "" ${ARGN})
  if(TARGET ${H_TARGET})
    return()
  endif()
  if(NOT H_VARIABLE)
    string(MAKE_C_IDENTIFIER "${H_TARGET}" _id)
    string(TOUPPER "${_id}_INCLUDE_DIR" H_VARIABLE)
  endif()
  set(_hint "")
  if(H_HINT)
    set(_hint " (${H_HINT})")
  endif()
  if(NOT H_WHAT)
    set(H_WHAT "${H_TARGET}")
  endif()

  # a folder given by the user is taken as it stands, or refused with why
  if(NOT "${${H_VARIABLE}}" STREQUAL "")
    if(NOT EXISTS "${${H_VARIABLE}}/${H_HEADER}")
      message(FATAL_ERROR "${H_VARIABLE}=${${H_VARIABLE}} holds no ${H_HEADER}: "
                          "name the folder that holds ${H_HEADER} (e.g. /usr/include), or leave ${H_VARIABLE} unset")
    endif()
    set(_folder "${${H_VARIABLE}}")
  else()
    find_path(_target_folder NAMES ${H_HEADER} NO_CACHE)
    if(_target_folder)
      set(_folder "${_target_folder}")
    elseif(CMAKE_CROSSCOMPILING)
      find_path(_host_folder NAMES ${H_HEADER} NO_CACHE NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH
                PATHS ${ACQDRV_HOST_INCLUDE_DIRS})
      if(NOT _host_folder)
        string(REPLACE ";" ", " _searched "${ACQDRV_HOST_INCLUDE_DIRS}")
        message(FATAL_ERROR
          "${H_WHAT} needs ${H_HEADER}, found neither in the target's root (${CMAKE_FIND_ROOT_PATH}) nor in the "
          "host's ${_searched}: apt-get install ${H_PACKAGE} (the host's package serves "
          "every architecture), or configure with -D${H_VARIABLE}=<folder holding ${H_HEADER}>${_hint}")
      endif()
      string(REGEX REPLACE "/+$" "" _host_folder "${_host_folder}")
      # a link to the header's own top entry alone (CLI/ or httplib.h)
      string(REGEX REPLACE "/.*$" "" _top "${H_HEADER}")
      string(MAKE_C_IDENTIFIER "${H_TARGET}" _id)
      set(_folder "${CMAKE_BINARY_DIR}/host-headers/${_id}")
      file(MAKE_DIRECTORY "${_folder}")
      file(CREATE_LINK "${_host_folder}/${_top}" "${_folder}/${_top}" SYMBOLIC)
      message(STATUS "${H_WHAT}: ${H_HEADER} from the host's ${_host_folder}, alone (${_folder})")
    else()
      message(FATAL_ERROR "${H_WHAT} needs ${H_HEADER}, not found in the compiler's include folders: "
                          "apt-get install ${H_PACKAGE}, or configure with -D${H_VARIABLE}=<folder holding ${H_HEADER}>${_hint}")
    endif()
  endif()
  add_library(${H_TARGET} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${H_TARGET} SYSTEM INTERFACE "${_folder}")
endfunction()
