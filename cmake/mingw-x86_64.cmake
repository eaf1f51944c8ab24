# Cross-build of the 64-bit Windows DLLs with Debian's mingw-w64 for x86_64
# (package g++-mingw-w64-x86-64): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake
#
# The -posix variant is taken: its C++ run-time has std::mutex (the -win32 one
# of GCC 12 has none), and with -static its thread support (winpthreads) is
# linked in, so the DLLs need no run-time DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/cross_mingw.cmake)
