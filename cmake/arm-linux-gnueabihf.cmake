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
set(_qemu_names qemu-arm qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross_linux.cmake)
