# The dependencies of a whole cross build for Windows: every library from the
# static prefix of scripts/build-windows-deps.sh (ZepraWindowsPrefix.cmake)
# and GoogleTest compiled for the target from Debian's libgtest-dev sources.
include(ZepraWindowsPrefix)
find_package(Threads REQUIRED)
if(ZEPRA_BUILD_TESTS)
  set(ZEPRA_GTEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
      "GoogleTest and GoogleMock sources to build for the target (Debian: libgtest-dev)")
  if(NOT EXISTS "${ZEPRA_GTEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "No GoogleTest sources in ${ZEPRA_GTEST_SOURCE_DIR}; run scripts/install-deps.sh")
  endif()
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory("${ZEPRA_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  foreach(_zepra_gtest gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${_zepra_gtest})
      add_library(GTest::${_zepra_gtest} ALIAS ${_zepra_gtest})
    endif()
  endforeach()
  # httplib.h of the prefix (the whole header) for the fake platform.
  set(HTTPLIB_INCLUDE_DIR "${ZEPRA_WINDOWS_DEPS_PREFIX}/include")
endif()
# Windows builds no benchmarks.
set(ZEPRA_BUILD_BENCH OFF)
