# Cross-build for 32-bit ARM Linux (arm-linux-gnueabihf) with Debian's g++-arm-linux-gnueabihf; the tests run under
# qemu-user (package qemu-user), which needs no binfmt registration:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
# Extended reals are the software type there (link/extended.h). Programs the
# tests start by path (the simulator) must be native ones: a process under
# qemu-user cannot start an ARM program, so ACQDRV_SIMULATOR names a native
# orphysim. Header-only dependencies (CLI11) are taken from the host's
# /usr/include one folder at a time (cmake/header_only.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(_triple arm-linux-gnueabihf)
find_program(CMAKE_C_COMPILER NAMES ${_triple}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${_triple}-g++ REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(_qemu NAMES qemu-arm qemu-arm-static)
if(_qemu)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${_qemu} -L /usr/${_triple})
endif()
