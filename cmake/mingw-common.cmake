# Shared part of the mingw-w64 toolchain files; TARNOK_MINGW_TRIPLE names the target.
#
# The -posix compilers: the default win32 thread model of Debian's GCC has no
# std::thread or std::mutex. Everything from the compiler's runtime (libgcc, libstdc++,
# winpthread) is linked statically, so that Tarnok.dll imports system DLLs only.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${TARNOK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARNOK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARNOK_MINGW_TRIPLE}-windres)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

set(CMAKE_FIND_ROOT_PATH /usr/${TARNOK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
