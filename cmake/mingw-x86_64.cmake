# Windows x86-64 (Tarnok.dll, 64-bit) with mingw-w64.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TARNOK_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
