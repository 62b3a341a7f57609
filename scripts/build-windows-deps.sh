#!/usr/bin/env bash
# Cross-builds the libraries that the Windows programs link, from Debian's own
# source packages, as static libraries in one install prefix, and prints that
# prefix on the last line of standard output (progress goes to stderr).
#
#   build-windows-deps.sh [-j N]           build unless built, print the prefix
#   build-windows-deps.sh --print-prefix   print it if built; exit 1 if not
#
# What goes in: OpenSSL, libcurl (HTTP and HTTPS over OpenSSL), libarchive
# (zlib, no other filter or crypto library), SQLite (its amalgamation),
# yaml-cpp and uchardet, built with the mingw-w64 posix-threads compilers.
# zlib is Debian's libz-mingw-w64-dev: its static archive and headers are
# copied in, so that the prefix holds no import library to link by mistake.
# The header-only libraries come from Debian's -dev packages: the prefix's
# include folder links to their folders (nlohmann/, boost/), never to
# /usr/include itself. cpp-httplib is the exception: its -dev package ships a
# split header with a shared library, so its source package's whole header is
# installed instead.
#
# The prefix is ${XDG_CACHE_HOME:-$HOME/.cache}/zepra-windows-deps/<key>, the
# key a hash of the source versions that apt offers, the versions of the cross
# toolchain and of the other Debian packages used, and this script's text: a
# second run builds nothing. A build runs in a scratch folder beside it and
# installs into a staging prefix that is renamed into place when complete; a
# killed build leaves only its scratch folder, which the next run removes.
# zepra-windows-deps.txt in the prefix records what was used.
#
# Sources come only through apt: the script adds deb-src entries for the suites
# the machine already has (same URIs, suites, components and keyring, in
# /etc/apt/sources.list.d/zepra-deb-src.sources) and runs `apt-get source`,
# trying the versions newest first (an index may list a version whose files
# the mirror no longer serves). Downloads are kept in the cache's sources/.
#
# -j N sets the parallel jobs of each build step (default: nproc); the
# libraries that do not depend on each other build side by side, since most
# of a cold build is spent in configure checks, which run one at a time.
# scripts/install-deps.sh installs every package this needs.
set -euo pipefail
# Each background build in a process group of its own, so that a failure or an
# interrupt can end it with everything it started.
set -m

say() { echo "build-windows-deps: $*" >&2; }
die() {
  say "$*"
  exit 1
}

jobs=$(nproc)
mode=build
while [ $# -gt 0 ]; do
  case $1 in
    -j | --jobs)
      [ $# -ge 2 ] || die "$1 needs a number"
      jobs=$2
      shift 2
      ;;
    -j[0-9]*)
      jobs=${1#-j}
      shift
      ;;
    --print-prefix)
      mode=print
      shift
      ;;
    -h | --help)
      sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
      exit 0
      ;;
    *) die "unknown argument '$1' (see --help)" ;;
  esac
done
case $jobs in
  '' | *[!0-9]* | 0) die "-j wants a whole number above 0, not '$jobs'" ;;
esac

script_path=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/zepra-windows-deps
host=x86_64-w64-mingw32
sysroot=/usr/$host
deb_src_file=/etc/apt/sources.list.d/zepra-deb-src.sources
src_packages=(openssl curl libarchive sqlite3 yaml-cpp uchardet cpp-httplib)
# The Debian packages whose files or compilers end up in the prefix.
used_packages=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
  binutils-mingw-w64-x86-64 libz-mingw-w64-dev nlohmann-json3-dev cmake)
# OpenSSL compiles in the folders it reads its configuration, engines and
# modules from. A Unix path would become a folder on the current drive, which
# any Windows user can create; under Program Files only an administrator can.
openssl_win_dir="C:/Program Files/ZEPRA/ssl"

# The build must not pick up compiler settings from the caller's environment.
unset CC CXX CPP CFLAGS CXXFLAGS CPPFLAGS LDFLAGS PKG_CONFIG_PATH PKG_CONFIG_LIBDIR \
  PKG_CONFIG_SYSROOT_DIR CMAKE_PREFIX_PATH CMAKE_TOOLCHAIN_FILE CMAKE_GENERATOR

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# --- deb-src entries ---------------------------------------------------------

# Prints, as deb822 stanzas, a deb-src entry for every enabled deb entry of the
# machine's apt sources that has none yet (a stanza keeps every field but its
# types, URIs and suites, so components and keyring stay as they are).
wanted_deb_src() {
  local files=()
  [ -e /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
  local f
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] && [ "$f" != "$deb_src_file" ] && files+=("$f")
  done
  [ ${#files[@]} -gt 0 ] || return 0
  awk '
    function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
    # A deb822 stanza held in st[1..n]: remember its deb-src pairs, keep its deb ones.
    function end_stanza(   i, line, name, field, types, uris, suites, enabled, rest) {
      if (n == 0) return
      types = ""; uris = ""; suites = ""; enabled = "yes"; rest = ""; field = ""
      for (i = 1; i <= n; i++) {
        line = st[i]
        if (line ~ /^[ \t]/) {
          if (field == "uris") uris = uris " " trim(line)
          else if (field == "suites") suites = suites " " trim(line)
          else if (field != "types") rest = rest line "\n"
          continue
        }
        name = tolower(trim(substr(line, 1, index(line, ":") - 1)))
        field = name
        if (name == "types") types = substr(line, index(line, ":") + 1)
        else if (name == "uris") uris = substr(line, index(line, ":") + 1)
        else if (name == "suites") suites = substr(line, index(line, ":") + 1)
        else {
          if (name == "enabled") enabled = tolower(trim(substr(line, index(line, ":") + 1)))
          rest = rest line "\n"
        }
      }
      n = 0
      if (enabled == "no") return
      add_entry(types, uris, suites, rest)
    }
    function add_entry(types, uris, suites, rest,   t, nt, u, nu, s, ns, i, j, k, is_deb, is_src) {
      nt = split(types, t, /[ \t]+/); nu = split(trim(uris), u, /[ \t]+/)
      ns = split(trim(suites), s, /[ \t]+/)
      is_deb = 0; is_src = 0
      for (i = 1; i <= nt; i++) { if (t[i] == "deb") is_deb = 1; if (t[i] == "deb-src") is_src = 1 }
      for (i = 1; i <= nu; i++) for (j = 1; j <= ns; j++) {
        k = u[i] " " s[j]; sub(/\/ /, " ", k)
        if (is_src) have_src[k] = 1
      }
      if (is_deb) { ++ndeb; deb_uris[ndeb] = trim(uris); deb_suites[ndeb] = trim(suites); deb_rest[ndeb] = rest }
    }
    # One-line format: deb [options] uri suite [component...]
    function one_line(line,   opts, w, nw, i, uri, suite, comps, rest, o, no, j) {
      opts = ""
      if (match(line, /\[[^]]*\]/)) { opts = substr(line, RSTART + 1, RLENGTH - 2); line = substr(line, 1, RSTART - 1) substr(line, RSTART + RLENGTH) }
      nw = split(trim(line), w, /[ \t]+/)
      if (nw < 3) return
      uri = w[2]; suite = w[3]; comps = ""
      for (i = 4; i <= nw; i++) comps = comps (comps == "" ? "" : " ") w[i]
      rest = ""
      if (comps != "") rest = "Components: " comps "\n"
      no = split(trim(opts), o, /[ \t]+/)
      for (j = 1; j <= no; j++) if (o[j] ~ /^signed-by=/) rest = rest "Signed-By: " substr(o[j], 11) "\n"
      add_entry(w[1], uri, suite, rest)
    }
    FNR == 1 { end_stanza(); deb822 = (FILENAME ~ /\.sources$/) }
    deb822 && /^[ \t]*#/ { next }
    deb822 && /^[ \t]*$/ { end_stanza(); next }
    deb822 { st[++n] = $0; next }
    /^[ \t]*(deb|deb-src)[ \t]/ { one_line($0) }
    END {
      end_stanza()
      for (i = 1; i <= ndeb; i++) {
        nu = split(deb_uris[i], u, /[ \t]+/); ns = split(deb_suites[i], s, /[ \t]+/)
        missing = ""
        for (j = 1; j <= ns; j++) {
          need = 0
          for (m = 1; m <= nu; m++) { k = u[m] " " s[j]; sub(/\/ /, " ", k); if (!(k in have_src)) need = 1 }
          if (need) missing = missing (missing == "" ? "" : " ") s[j]
        }
        if (missing == "") continue
        printf "%sTypes: deb-src\nURIs: %s\nSuites: %s\n%s", (out++ ? "\n" : ""), deb_uris[i], missing, deb_rest[i]
      }
    }
  ' "${files[@]}"
}

# Refreshes the package lists that hold the deb-src entries: those of our
# file alone when the entries are ours (leaving every other list as it is).
update_source_lists() {
  say "refreshing the source package lists"
  if [ -e "$deb_src_file" ]; then
    as_root apt-get update -q -o Dir::Etc::SourceList="$deb_src_file" -o Dir::Etc::SourceParts=- \
      -o APT::Get::List-Cleanup=0 >&2
  else
    as_root apt-get update -q >&2
  fi
}

# Lines "PACKAGE VERSION..." with the versions apt offers, newest first.
offered_versions() {
  local listing
  listing=$(apt-cache showsrc "${src_packages[@]}" 2>/dev/null |
    awk '/^Package:/ { p = $2 } /^Version:/ { print p, $2 }' | sort -u)
  local p v sorted
  for p in "${src_packages[@]}"; do
    sorted=()
    for v in $(awk -v p="$p" '$1 == p { print $2 }' <<<"$listing"); do
      local i=${#sorted[@]}
      sorted+=("$v")
      while [ "$i" -gt 0 ] && dpkg --compare-versions "${sorted[i - 1]}" lt "$v"; do
        sorted[i]=${sorted[i - 1]}
        i=$((i - 1))
      done
      sorted[i]=$v
    done
    echo "$p ${sorted[*]}"
  done
}

# --- the key -----------------------------------------------------------------

package_version() {
  dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo none
}

boost_package() {
  dpkg-query -S /usr/include/boost/version.hpp 2>/dev/null | sed -n '1s/:.*//p'
}

key_text() {
  echo "sources offered:"
  sed 's/^/  /' <<<"$versions"
  echo "packages:"
  local p
  for p in "${used_packages[@]}" $(boost_package); do echo "  $p $(package_version "$p")"; done
  echo "compiler: $($host-gcc-posix -dumpfullversion 2>/dev/null || echo none)"
  echo "script: $(sha256sum <"$script_path" | cut -d' ' -f1)"
}

# --- locate the prefix -------------------------------------------------------

wanted=$(wanted_deb_src)
current=""
[ -e "$deb_src_file" ] && current=$(cat "$deb_src_file")
versions=$(offered_versions)
lists_ready=1
[ "$wanted" = "$current" ] || lists_ready=0
while read -r p v; do [ -n "$v" ] || lists_ready=0; done <<<"$versions"

if [ $mode = print ]; then
  [ $lists_ready = 1 ] || die "not built: the deb-src entries or their package lists are not there yet"
  prefix=$cache_root/$(key_text | sha256sum | cut -c1-16)
  [ -e "$prefix/zepra-windows-deps.txt" ] || die "not built: $prefix"
  echo "$prefix"
  exit 0
fi

if [ $lists_ready = 0 ]; then
  if [ "$wanted" != "$current" ]; then
    if [ -n "$wanted" ]; then
      say "adding deb-src entries in $deb_src_file"
      printf '%s\n' "$wanted" | as_root tee "$deb_src_file.tmp" >/dev/null
      as_root mv "$deb_src_file.tmp" "$deb_src_file"
    else
      as_root rm -f "$deb_src_file"
    fi
  fi
  update_source_lists
  versions=$(offered_versions)
  while read -r p v; do [ -n "$v" ] || die "apt offers no source package '$p' (check the apt sources)"; done <<<"$versions"
fi

key=$(key_text | sha256sum | cut -c1-16)
prefix=$cache_root/$key
if [ -e "$prefix/zepra-windows-deps.txt" ]; then
  echo "$prefix"
  exit 0
fi

# --- cold: build -------------------------------------------------------------

missing=()
for tool in $host-gcc-posix $host-g++-posix $host-ar $host-ranlib $host-windres cmake ninja make \
  perl tclsh cc dpkg-source patch flock; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
for f in $sysroot/lib/libz.a $sysroot/include/zlib.h /usr/include/boost/version.hpp \
  /usr/include/nlohmann/json.hpp /usr/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake; do
  [ -e "$f" ] || missing+=("$f")
done
[ ${#missing[@]} -eq 0 ] || die "missing ${missing[*]} (run scripts/install-deps.sh)"

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
if ! flock -n 9; then
  say "another build holds $cache_root/.lock; waiting"
  flock 9
fi
if [ -e "$prefix/zepra-windows-deps.txt" ]; then
  echo "$prefix"
  exit 0
fi
# With the lock held, any scratch folder is a killed build's.
rm -rf "$cache_root"/.build.*
scratch=$(mktemp -d "$cache_root/.build.XXXXXX")
staging=$scratch/prefix
logs=$scratch/logs
mkdir -p "$staging/include" "$staging/lib/pkgconfig" "$logs" "$scratch/src" "$scratch/build"
started=$SECONDS

declare -A step_pid=() step_began=()
end_steps() {
  local name
  for name in "${!step_pid[@]}"; do kill -TERM -- "-${step_pid[$name]}" 2>/dev/null || true; done
}
trap 'end_steps' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs "$@" in the background with its output in the step's log.
start_step() {
  local name=$1
  shift
  say "$name: started"
  (
    "$@"
    echo $SECONDS >"$logs/$name.end"
  ) </dev/null >"$logs/$name.log" 2>&1 &
  step_pid[$name]=$!
  step_began[$name]=$SECONDS
}

# Waits for a step; on failure shows the end of its log and stops the build.
finish_step() {
  local name=$1 status=0
  wait "${step_pid[$name]}" || status=$?
  unset "step_pid[$name]"
  if [ $status -ne 0 ]; then
    tail -n 40 "$logs/$name.log" >&2
    die "$name failed (exit $status); its log: $logs/$name.log (the scratch folder stays until the next run)"
  fi
  say "$name: built in $(($(cat "$logs/$name.end") - step_began[$name])) s"
}

# --- sources -----------------------------------------------------------------

downloads=$cache_root/sources
mkdir -p "$downloads"
declare -A used_version=()

# Downloads the newest offered version of source package $1 that the mirror
# serves and sets used_version[$1].
fetch_source() {
  local pkg=$1 v
  for v in $(awk -v p="$pkg" '$1 == p { $1 = ""; print }' <<<"$versions"); do
    if (cd "$downloads" && apt-get source --download-only -q -o APT::Sandbox::User=root "$pkg=$v") \
      >>"$logs/download.log" 2>&1; then
      used_version[$pkg]=$v
      return 0
    fi
    say "$pkg $v: not served by the mirror, trying an older version"
  done
  return 1
}

dsc_of() {
  local v=${used_version[$1]}
  echo "$downloads/${1}_${v#*:}.dsc"
}

fetch_sources() {
  local p
  for p in "${src_packages[@]}"; do fetch_source "$p" || return 1; done
}

say "downloading the source packages"
if ! fetch_sources; then
  # The lists are older than the mirror: refresh them, which may change the key.
  update_source_lists
  versions=$(offered_versions)
  key=$(key_text | sha256sum | cut -c1-16)
  prefix=$cache_root/$key
  if [ -e "$prefix/zepra-windows-deps.txt" ]; then
    rm -rf "$scratch"
    echo "$prefix"
    exit 0
  fi
  fetch_sources || die "no offered version of a source package could be downloaded; see $logs/download.log"
fi

for p in "${src_packages[@]}"; do
  dpkg-source -x --no-copy "$(dsc_of "$p")" "$scratch/src/$p" >>"$logs/extract.log" 2>&1 ||
    die "could not unpack $(dsc_of "$p"); see $logs/extract.log"
done

say "sources unpacked in $((SECONDS - started)) s"

# Debian's curl patch series ends with two patches that rename the library for
# its GnuTLS and NSS flavours; debian/rules pops them for the OpenSSL build.
curl_tail=$(grep -v '^[[:space:]]*\(#\|$\)' "$scratch/src/curl/debian/patches/series" | tail -n 2 | tr '\n' ' ')
[ "$curl_tail" = "90_gnutls.patch 99_nss.patch " ] ||
  die "curl's patch series no longer ends with the GnuTLS and NSS patches (it ends: $curl_tail)"
for patch_name in 99_nss.patch 90_gnutls.patch; do
  patch -R -p1 -s -d "$scratch/src/curl" <"$scratch/src/curl/debian/patches/$patch_name" ||
    die "could not reverse curl's $patch_name"
done

# --- builds ------------------------------------------------------------------

cat >"$scratch/toolchain.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $host-gcc-posix)
set(CMAKE_CXX_COMPILER $host-g++-posix)
set(CMAKE_RC_COMPILER $host-windres)
set(CMAKE_AR $host-ar CACHE FILEPATH "")
set(CMAKE_RANLIB $host-ranlib CACHE FILEPATH "")
# Source paths in the code (__FILE__) relative to the scratch folder.
set(CMAKE_C_FLAGS_INIT "-ffile-prefix-map=$scratch/=")
set(CMAKE_CXX_FLAGS_INIT "-ffile-prefix-map=$scratch/=")
set(CMAKE_FIND_ROOT_PATH "$staging" $sysroot)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
cmake_common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$scratch/toolchain.cmake" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$staging" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF)

# zlib: Debian's static archive and headers.
cp "$sysroot/include/zlib.h" "$sysroot/include/zconf.h" "$staging/include/"
cp "$sysroot/lib/libz.a" "$staging/lib/"

build_openssl() {
  cd "$scratch/src/openssl"
  ./Configure mingw64 no-shared no-module no-tests no-autoload-config --prefix="$staging" \
    --libdir=lib CC=$host-gcc-posix AR=$host-ar RANLIB=$host-ranlib RC=$host-windres
  local dirs=(OPENSSLDIR="$openssl_win_dir" ENGINESDIR="$openssl_win_dir/engines-3"
    MODULESDIR="$openssl_win_dir/ossl-modules")
  make -j"$jobs" build_libs "${dirs[@]}"
  make install_dev "${dirs[@]}"
}

build_curl() {
  cmake -S "$scratch/src/curl" -B "$scratch/build/curl" "${cmake_common[@]}" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=ON -DCURL_ZLIB=ON -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_WINDOWS_SSPI=OFF -DENABLE_UNICODE=ON -DCURL_CA_BUNDLE=none \
    -DCURL_CA_PATH=none -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON -DPICKY_COMPILER=OFF
  cmake --build "$scratch/build/curl" -j "$jobs"
  cmake --install "$scratch/build/curl"
}

build_libarchive() {
  # ZLIB_WINAPI is preset: its check runs a program, which a cross build
  # cannot (CMake 3.25 crashes on it), and on x86-64 there is one calling
  # convention, so the answer is no. Without libgcc's regex there is none.
  cmake -S "$scratch/src/libarchive" -B "$scratch/build/libarchive" "${cmake_common[@]}" \
    -DENABLE_ZLIB=ON -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_NETTLE=OFF \
    -DENABLE_CNG=OFF -DENABLE_LIBB2=OFF -DENABLE_LZ4=OFF -DENABLE_LZO=OFF -DENABLE_LZMA=OFF \
    -DENABLE_ZSTD=OFF -DENABLE_BZip2=OFF -DENABLE_LIBXML2=OFF -DENABLE_EXPAT=OFF \
    -DENABLE_PCREPOSIX=OFF -DENABLE_LIBGCC=OFF -DPOSIX_REGEX_LIB=NONE -DENABLE_XATTR=OFF \
    -DENABLE_ACL=OFF -DENABLE_ICONV=OFF -DENABLE_TAR=OFF -DENABLE_CPIO=OFF -DENABLE_CAT=OFF \
    -DENABLE_TEST=OFF -DZLIB_WINAPI=0 -DZLIB_WINAPI_WITH_LIB="$staging/lib/libz.a"
  # Only the static library: libarchive's build compiles every source twice,
  # once for the DLL and once for the static library.
  cmake --build "$scratch/build/libarchive" -j "$jobs" --target archive_static
  cp "$scratch/src/libarchive/libarchive/archive.h" \
    "$scratch/src/libarchive/libarchive/archive_entry.h" "$staging/include/"
  cp "$scratch/build/libarchive/libarchive/libarchive_static.a" "$staging/lib/libarchive.a"
  cp "$scratch/build/libarchive/build/pkgconfig/libarchive.pc" "$staging/lib/pkgconfig/"
}

build_sqlite() {
  # The amalgamation is generated on the build machine (tclsh and a native
  # compiler), then compiled for Windows.
  local gen=$scratch/build/sqlite-gen
  mkdir -p "$gen"
  (cd "$gen" && CC=cc "$scratch/src/sqlite3/configure" --disable-tcl --disable-readline &&
    make -j"$jobs" sqlite3.c)
  $host-gcc-posix -O2 -DNDEBUG -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION \
    -ffile-prefix-map="$scratch/=" -c "$gen/sqlite3.c" -o "$gen/sqlite3.o"
  $host-ar rcs "$staging/lib/libsqlite3.a" "$gen/sqlite3.o"
  cp "$gen/sqlite3.h" "$gen/sqlite3ext.h" "$staging/include/"
  local version
  version=$(sed -n 's/^#define SQLITE_VERSION[[:space:]]*"\(.*\)"/\1/p' "$gen/sqlite3.h")
  write_pc sqlite3 "SQLite" "$version" "" "-lsqlite3" ""
}

build_yaml_cpp() {
  cmake -S "$scratch/src/yaml-cpp" -B "$scratch/build/yaml-cpp" "${cmake_common[@]}" \
    -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF \
    -DYAML_CPP_BUILD_CONTRIB=OFF
  cmake --build "$scratch/build/yaml-cpp" -j "$jobs"
  cmake --install "$scratch/build/yaml-cpp"
}

build_uchardet() {
  cmake -S "$scratch/src/uchardet" -B "$scratch/build/uchardet" "${cmake_common[@]}" \
    -DBUILD_BINARY=OFF
  cmake --build "$scratch/build/uchardet" -j "$jobs"
  cmake --install "$scratch/build/uchardet"
}

# write_pc NAME DESCRIPTION VERSION REQUIRES LIBS CFLAGS
write_pc() {
  cat >"$staging/lib/pkgconfig/$1.pc" <<EOF
prefix=$staging
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: $1
Description: $2
Version: $3
Requires: $4
Libs: -L\${libdir} $5
Cflags: -I\${includedir}${6:+ $6}
EOF
}

# curl needs OpenSSL installed; the others need nothing but zlib, and none of
# them looks for OpenSSL (each is configured without it).
start_step openssl build_openssl
start_step libarchive build_libarchive
start_step sqlite build_sqlite
start_step yaml-cpp build_yaml_cpp
start_step uchardet build_uchardet
finish_step openssl
start_step curl build_curl
for step in uchardet yaml-cpp sqlite libarchive curl; do finish_step "$step"; done

# --- the header-only libraries -------------------------------------------------

# nlohmann_json's CMake files find the headers relative to themselves, so a
# copy in the prefix points at the prefix's include folder.
mkdir -p "$staging/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$staging/share/cmake/"
nlohmann_version=$(package_version nlohmann-json3-dev)
write_pc nlohmann_json "JSON for Modern C++" "${nlohmann_version%%-*}" "" "" ""
httplib_header=$scratch/src/cpp-httplib/httplib.h
cp "$httplib_header" "$staging/include/httplib.h"
httplib_version=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$httplib_header")
write_pc cpp-httplib "A C++ HTTP/HTTPS server and client library (header-only)" "$httplib_version" \
  "openssl, zlib" "-lcrypt32 -lcryptui -lws2_32" "-DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT"
zlib_version=$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$staging/include/zlib.h")
write_pc zlib "zlib compression library" "$zlib_version" "" "-lz" ""

# --- tidy the prefix ---------------------------------------------------------

rm -rf "${staging:?}/bin" "$staging/share/man" "$staging/share/doc"
# A static-only prefix: what the .pc files keep private for a shared link is
# what every link needs here. libcurl.pc also lacks curl's static define.
for pc in "$staging"/lib/pkgconfig/*.pc; do
  awk '
    # Appends to "Field: values" the words of extra that it does not hold yet.
    function merge(line, extra, sep,   w, n, i, have, h, nh, out) {
      nh = split(substr(line, index(line, ":") + 1), h, /[ \t,]+/)
      for (i = 1; i <= nh; i++) have[h[i]] = 1
      out = line
      n = split(extra, w, /[ \t,]+/)
      for (i = 1; i <= n; i++) {
        if (w[i] == "" || (w[i] in have)) continue
        have[w[i]] = 1
        out = out (out ~ /:[ \t]*$/ ? " " : sep) w[i]
      }
      return out
    }
    /^Libs\.private:/ { priv["Libs"] = priv["Libs"] " " substr($0, 15); next }
    /^Cflags\.private:/ { priv["Cflags"] = priv["Cflags"] " " substr($0, 17); next }
    /^Requires\.private:/ { priv["Requires"] = priv["Requires"] " " substr($0, 19); next }
    {
      line[++n] = $0
      f = substr($0, 1, index($0, ":") - 1)
      if ($0 ~ /^[A-Za-z][A-Za-z.]*:/ && !(f in fields)) fields[f] = n
    }
    END {
      for (f in priv) if (!(f in fields) && priv[f] ~ /[^ \t]/) { line[++n] = f ":"; fields[f] = n }
      for (i = 1; i <= n; i++) {
        l = line[i]
        f = substr(l, 1, index(l, ":") - 1)
        if ((f in priv) && fields[f] == i) l = merge(l, priv[f], f == "Requires" ? ", " : " ")
        print l
      }
    }' "$pc" >"$pc.tmp"
  mv "$pc.tmp" "$pc"
done
sed -i 's/^Cflags: -I\${includedir}/& -DCURL_STATICLIB/' "$staging/lib/pkgconfig/libcurl.pc"

# Every path written at install time names the staging prefix: make it name
# the final one.
grep -rlI --null -F "$staging" "$staging" | xargs -0 -r sed -i "s|$staging|$prefix|g"
left=$(grep -rla -F "$scratch" "$staging" || true)
[ -z "$left" ] || die "the scratch folder is still named in: $left"
mapfile -t cmake_files < <(find "$staging/lib/cmake" "$staging/share/cmake" -name '*.cmake')
bad=$(grep -lE '(-I|-isystem ?|")/usr/include' "$staging"/lib/pkgconfig/*.pc "${cmake_files[@]}" || true)
[ -z "$bad" ] || die "/usr/include would reach a mingw include path through: $bad"

# Linked only now, so that nothing above reads or edits files through them.
ln -s /usr/include/nlohmann "$staging/include/nlohmann"
ln -s /usr/include/boost "$staging/include/boost"

{
  echo "# The Windows dependency prefix of ZEPRA Uploader, built by scripts/build-windows-deps.sh"
  echo "# on $(date -u +%Y-%m-%dT%H:%M:%SZ) with -j$jobs in $((SECONDS - started)) s. Key $key."
  echo "sources used:"
  for p in "${src_packages[@]}"; do echo "  $p ${used_version[$p]}"; done
  echo "zlib: copied from libz-mingw-w64-dev $(package_version libz-mingw-w64-dev)"
  echo "linked headers: nlohmann-json3-dev $nlohmann_version, $(boost_package) $(package_version "$(boost_package)")"
  echo "OpenSSL folders: $openssl_win_dir (configuration not loaded automatically)"
  key_text
} >"$staging/zepra-windows-deps.txt"

rm -rf "$prefix"
mv "$staging" "$prefix"
# Only the files of the source versions used stay in the download cache.
keep=$(for p in "${src_packages[@]}"; do
  dsc=$(dsc_of "$p")
  basename "$dsc"
  awk '/^Files:/ { f = 1; next } /^[^ ]/ { f = 0 } f { print $3 }' "$dsc"
done)
for f in "$downloads"/*; do
  grep -qxF "$(basename "$f")" <<<"$keep" || rm -f "$f"
done
rm -rf "$scratch"
say "built in $((SECONDS - started)) s ($(du -sh "$prefix" | cut -f1))"
echo "$prefix"
