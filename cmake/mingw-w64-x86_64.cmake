# Cross-builds for 64-bit Windows with Debian's mingw-w64 (the posix-threads
# variant of the compilers, since the code uses std::thread).
#   cmake -S . -B build/win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# The libraries come from the static prefix of scripts/build-windows-deps.sh
# (cmake/ZepraWindowsPrefix.cmake):
#   -DZEPRA_WINDOWS_DEPS_PREFIX="$(scripts/build-windows-deps.sh)"
# With -DZEPRA_PLATFORM_ONLY=ON only the platform layer and its tests are
# built, without that prefix. scripts/wine-run.sh runs the programs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_zepra_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_zepra_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_zepra_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_zepra_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_zepra_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: the programs run without the compiler's DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The Windows interfaces in their wide (UTF-16) forms.
add_compile_definitions(UNICODE _UNICODE)

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh"
    CACHE FILEPATH "Runs the Windows programs under Wine")
