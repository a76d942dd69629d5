# What the Windows cross builds share: Debian's mingw-w64 compilers for
# CMAKE_SYSTEM_PROCESSOR (set by the target's toolchain file, with the Wine
# that runs its programs), POSIX thread model so that std::thread works,
# everything linked statically.
set(CMAKE_SYSTEM_NAME Windows)
set(mingw ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)

set(CMAKE_C_COMPILER ${mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw}-windres)

# Libraries and headers come from the mingw-w64 tree and from the libraries
# that scripts/build-windows cross-builds into build-deps/.
set(CMAKE_FIND_ROOT_PATH /usr/${mingw}
    ${CMAKE_CURRENT_LIST_DIR}/../build-deps/mingw-${CMAKE_SYSTEM_PROCESSOR})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything static: the exe must import only what every Windows has
# (KERNEL32.dll and msvcrt.dll), so neither zlib's import library nor the
# runtime's DLLs may be picked.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# A release exe carries no symbols: half the size for the same code.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
