# Cross-build of the 32-bit Windows DLLs with Debian's mingw-w64 for i686
# (package g++-mingw-w64-i686): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
#
# The -posix variant is taken: its C++ run-time has std::mutex (the -win32 one
# of GCC 12 has none), and with -static its thread support (winpthreads) is
# linked in, so the DLLs need no run-time DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(_mingw i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/cross_mingw.cmake)
