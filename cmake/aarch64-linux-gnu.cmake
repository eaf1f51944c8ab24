# Cross-build for 64-bit ARM Linux (aarch64-linux-gnu) with Debian's g++-aarch64-linux-gnu; the tests run under
# qemu-user (package qemu-user), which needs no binfmt registration:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# Extended reals are the software type there (link/extended.h). Programs the
# tests start by path (the simulator) must be native ones: a process under
# qemu-user cannot start an ARM program, so ACQDRV_SIMULATOR names a native
# orphysim. Header-only dependencies (CLI11) are taken from the host's
# /usr/include one folder at a time (cmake/header_only.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(_triple aarch64-linux-gnu)
set(_qemu_names qemu-aarch64 qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross_linux.cmake)
