# What the platform layer and its tests need when only they are built (cross
# builds for Windows): threads, and GoogleTest compiled for the target from the
# sources that Debian's libgtest-dev ships.
set(_zepra_hint "run scripts/install-deps.sh")
find_package(Threads REQUIRED)
if(ZEPRA_BUILD_TESTS)
  set(ZEPRA_GTEST_SOURCE_DIR "/usr/src/googletest/googletest" CACHE PATH
      "GoogleTest sources to build for the target (Debian: libgtest-dev)")
  if(NOT EXISTS "${ZEPRA_GTEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "No GoogleTest sources in ${ZEPRA_GTEST_SOURCE_DIR}; ${_zepra_hint}")
  endif()
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory("${ZEPRA_GTEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  # GoogleTest's own build names its targets GTest::gtest and GTest::gtest_main too.
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()
