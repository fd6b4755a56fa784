# Cross-building for 64-bit Windows with Debian's mingw-w64, the posix thread
# model (the win32 one has no std::mutex nor std::thread), everything of the
# compiler's linked in: libstdc++, libgcc and winpthread, so that
# loopwire.exe needs nothing but Windows' own DLLs. Where Wine is installed,
# the tests run under it. Used by the windows-cross preset.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# BOTH: speexdsp is built outside the root (scripts/windows-speexdsp.sh), and
# pkg-config names it by its full path.
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
find_program(LOOPWIRE_WINE NAMES wine wine64)
if(LOOPWIRE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LOOPWIRE_WINE})
endif()
