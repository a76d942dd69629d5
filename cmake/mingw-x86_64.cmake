# Cross build for 64-bit Windows; its programs run under 64-bit Wine, called
# by its own name (Debian's plain "wine" prefers the 32-bit one).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
