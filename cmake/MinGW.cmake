# Toolchain for the Windows target: MinGW-w64 with POSIX threads, its programs run under Wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine)

# What scripts/windows-dependencies builds.
if("$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(VK_MINGW_PREFIX $ENV{HOME}/.cache/vkpkcs11/mingw-1)
else()
    set(VK_MINGW_PREFIX $ENV{XDG_CACHE_HOME}/vkpkcs11/mingw-1)
endif()

set(CMAKE_FIND_ROOT_PATH ${VK_MINGW_PREFIX} /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
