# Cross-compiling for 64-bit Windows with Debian's mingw-w64 compilers.
# The posix-thread variants: the win32 variants lack std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BRUNDAL_MINGW_TARGET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BRUNDAL_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BRUNDAL_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${BRUNDAL_MINGW_TARGET}-windres)

# Headers and libraries from the target's own tree, programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${BRUNDAL_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
