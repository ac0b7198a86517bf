# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64-posix) and
# runs what the build produces under Wine:
#   cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(kvu_mingw x86_64-w64-mingw32)
# The posix flavour: std::thread and std::mutex need its threads (winpthreads).
set(CMAKE_C_COMPILER ${kvu_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kvu_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${kvu_mingw}-windres)
set(CMAKE_DLLTOOL ${kvu_mingw}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${kvu_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The build machine's .pc files describe Linux libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/${kvu_mingw}/lib/pkgconfig)

# Static: the executables need no compiler runtime DLLs beside them, under Wine or on Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

find_program(KVU_WINE NAMES wine wine64)
if(KVU_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KVU_WINE})
endif()
