# Windows cross builds: finds every dependency in the static prefix that
# scripts/build-windows-deps.sh builds, and gives each imported target what a
# static link needs. Include it after project(), in a build configured with
# cmake/mingw-w64-x86_64.cmake, before any other find_package call:
#   -DZEPRA_WINDOWS_DEPS_PREFIX="$(scripts/build-windows-deps.sh)"
# (ZEPRA_WINDOWS_DEPS_PREFIX in the environment works too).
#
# Imported targets it defines (the same names as on Linux; global, so they can
# be used in every folder):
#   ZLIB::ZLIB                          libz.a
#   OpenSSL::SSL, OpenSSL::Crypto       with ws2_32, crypt32
#   CURL::libcurl                       curl's own CMake target: CURL_STATICLIB
#   LibArchive::LibArchive              LIBARCHIVE_STATIC, with zlib
#   SQLite::SQLite3
#   yaml-cpp                            yaml-cpp's own CMake target
#   nlohmann_json::nlohmann_json        header-only
#   Boost::headers                      header-only (Boost.Stacktrace included)
#   PkgConfig::UCHARDET                 pkg-config "uchardet"
#   PkgConfig::CPP_HTTPLIB              pkg-config "cpp-httplib": header-only,
#                                       CPPHTTPLIB_OPENSSL_SUPPORT and _ZLIB_SUPPORT
# A later find_package or pkg_check_modules of the same package finds these.
include_guard(GLOBAL)

if(NOT ZEPRA_WINDOWS_DEPS_PREFIX AND DEFINED ENV{ZEPRA_WINDOWS_DEPS_PREFIX})
  set(ZEPRA_WINDOWS_DEPS_PREFIX "$ENV{ZEPRA_WINDOWS_DEPS_PREFIX}")
endif()
set(ZEPRA_WINDOWS_DEPS_PREFIX "${ZEPRA_WINDOWS_DEPS_PREFIX}" CACHE PATH
    "The Windows dependency prefix (scripts/build-windows-deps.sh prints it)")
if(NOT WIN32 OR NOT CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "ZepraWindowsPrefix.cmake is for cross builds for Windows "
                      "(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake)")
endif()
if(NOT EXISTS "${ZEPRA_WINDOWS_DEPS_PREFIX}/zepra-windows-deps.txt")
  message(FATAL_ERROR "No Windows dependency prefix at '${ZEPRA_WINDOWS_DEPS_PREFIX}': run "
                      "scripts/build-windows-deps.sh and pass the folder it prints as "
                      "-DZEPRA_WINDOWS_DEPS_PREFIX")
endif()
get_filename_component(_zepra_deps "${ZEPRA_WINDOWS_DEPS_PREFIX}" ABSOLUTE)

# The prefix first: the toolchain's own root also holds Debian's zlib, whose
# import library would be found before the prefix's static one.
list(REMOVE_ITEM CMAKE_FIND_ROOT_PATH "${_zepra_deps}")
list(PREPEND CMAKE_FIND_ROOT_PATH "${_zepra_deps}")
list(REMOVE_ITEM CMAKE_PREFIX_PATH "${_zepra_deps}")
list(PREPEND CMAKE_PREFIX_PATH "${_zepra_deps}")
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)
# pkg-config reads the prefix's .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${_zepra_deps}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

find_package(PkgConfig REQUIRED)
find_package(ZLIB 1.2 REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(CURL 7.80 CONFIG REQUIRED)
find_package(LibArchive 3.6 REQUIRED)
find_package(SQLite3 3.35 REQUIRED)
find_package(yaml-cpp 0.7 CONFIG REQUIRED)
find_package(nlohmann_json 3.10 CONFIG REQUIRED)
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(UCHARDET REQUIRED IMPORTED_TARGET GLOBAL uchardet)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)

# Each library from the prefix, none from elsewhere.
foreach(_zepra_lib ZLIB_LIBRARY_RELEASE OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY
                   LibArchive_LIBRARY SQLite3_LIBRARY)
  string(FIND "${${_zepra_lib}}" "${_zepra_deps}/" _zepra_at)
  if(DEFINED ${_zepra_lib} AND NOT _zepra_at EQUAL 0)
    message(FATAL_ERROR "${_zepra_lib} is ${${_zepra_lib}}, outside ${_zepra_deps}: "
                        "the dependency prefix must come first in CMAKE_FIND_ROOT_PATH")
  endif()
endforeach()

# What the find modules leave out of a static link.
set_property(TARGET LibArchive::LibArchive APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
                                                           LIBARCHIVE_STATIC)
set_property(TARGET LibArchive::LibArchive APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)

set(_zepra_deps_targets
    ZLIB::ZLIB OpenSSL::SSL OpenSSL::Crypto CURL::libcurl LibArchive::LibArchive SQLite::SQLite3
    yaml-cpp nlohmann_json::nlohmann_json Boost::headers PkgConfig::UCHARDET
    PkgConfig::CPP_HTTPLIB)
foreach(_zepra_target IN LISTS _zepra_deps_targets)
  get_target_property(_zepra_global ${_zepra_target} IMPORTED_GLOBAL)
  if(NOT _zepra_global)
    set_target_properties(${_zepra_target} PROPERTIES IMPORTED_GLOBAL TRUE)
  endif()
  # The build machine's headers must never reach a Windows compile.
  get_target_property(_zepra_includes ${_zepra_target} INTERFACE_INCLUDE_DIRECTORIES)
  foreach(_zepra_dir IN LISTS _zepra_includes)
    if(_zepra_dir MATCHES "^/usr/include")
      message(FATAL_ERROR "${_zepra_target} puts ${_zepra_dir} on the include path")
    endif()
  endforeach()
endforeach()
unset(_zepra_lib)
unset(_zepra_at)
unset(_zepra_target)
unset(_zepra_global)
unset(_zepra_includes)
unset(_zepra_dir)
