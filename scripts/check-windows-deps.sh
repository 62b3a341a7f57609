#!/usr/bin/env bash
# Shows that the Windows dependency prefix works: builds (if needed) the prefix
# with scripts/build-windows-deps.sh, cross-builds one program that links every
# library of it statically (scripts/windows-deps-check), and runs it under Wine
# against an `openssl s_server` on 127.0.0.1 whose certificate a throw-away CA
# issued: trusted through a CA file, refused with another CA and under another
# name, then trusted through the system store (CURLSSLOPT_NATIVE_CA) once the
# CA is in the Wine user's ROOT store. Also checks that no /usr/include reaches
# a compile, that each imported target links on its own, and resolves
# Boost.Stacktrace frames offline with addr2line.
#   check-windows-deps.sh [-j N]     (-j goes to the prefix build)
# Everything happens in a scratch folder that is removed at the end
# (KEEP_CHECK_DIR=1 keeps it).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
host=x86_64-w64-mingw32

prefix=$(scripts/build-windows-deps.sh "$@" | tail -n 1)
work=$(mktemp -d "${TMPDIR:-/tmp}/zepra-windows-deps-check.XXXXXX")
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  # The Wine prefix is this run's own and goes with the scratch folder: end
  # its processes (Wine's services would linger for a minute).
  local server
  server=$(command -v wineserver64 || command -v wineserver || echo /usr/lib/wine/wineserver64)
  if [ -d "$work/build/wineprefix" ] && [ -x "$server" ]; then
    WINEPREFIX=$work/build/wineprefix "$server" -k 2>/dev/null || true
    WINEPREFIX=$work/build/wineprefix "$server" -w 2>/dev/null || true
  fi
  if [ "${KEEP_CHECK_DIR:-0}" = 1 ]; then echo "check-windows-deps: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

echo "== prefix $prefix"
echo "== build the check program"
build_start=$SECONDS
cmake -S scripts/windows-deps-check -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
  -DZEPRA_WINDOWS_DEPS_PREFIX="$prefix" >"$work/configure.log" ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log"; exit 1; }
exe=$work/build/windows_deps_check.exe
if grep -qE '(-I|-isystem ?)/usr/include' "$work/build/compile_commands.json"; then
  echo "FAIL /usr/include is on a mingw include path"
  exit 1
fi
$host-strip -o "$work/stripped.exe" "$exe"
echo "   built in $((SECONDS - build_start)) s; $(du -k "$work/stripped.exe" | cut -f1) KiB stripped"
if $host-objdump -p "$exe" | grep -q 'DLL Name: \(libcurl\|libssl\|libcrypto\|libarchive\|libsqlite3\|libyaml\|libuchardet\|zlib1\|libwinpthread\|libstdc++\|libgcc\)'; then
  echo "FAIL the program imports a library DLL:"
  $host-objdump -p "$exe" | grep 'DLL Name'
  exit 1
fi

echo "== fixtures"
fx=$work/fixtures
mkdir -p "$fx/zip/data"
(
  cd "$fx"
  ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
  openssl req -x509 "${ec[@]}" -keyout ca-key.pem -out ca.pem -days 2 -subj "/CN=ZEPRA check CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
  openssl req -x509 "${ec[@]}" -keyout other-ca-key.pem -out other-ca.pem -days 2 \
    -subj "/CN=ZEPRA other CA" -addext basicConstraints=critical,CA:TRUE 2>/dev/null
  openssl req -new "${ec[@]}" -keyout server-key.pem -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >ext.cnf
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
    -extfile ext.cnf -out server.pem 2>/dev/null
  openssl genpkey -algorithm ed25519 -out ed25519.pem
  openssl pkey -in ed25519.pem -pubout -out ed25519-public.pem
  printf 'the build manifest to sign\n' >message.txt
  openssl pkeyutl -sign -inkey ed25519.pem -rawin -in message.txt -out message.sig
  printf 'hello from a zip\n' >zip/hello.txt
  head -c 100000 < <(yes zepra) >zip/data/pattern.txt
  (cd zip && zip -q -9 ../sample.zip hello.txt data/pattern.txt)
  printf '%s\n' '한국어 문서의 문자 집합을 알아내는 검사입니다. 이 문장은 업로드 도구의 시험용 글입니다.' \
    '게임 빌드를 올리기 전에 설정 파일의 인코딩을 확인합니다. 설명과 경로가 바르게 읽혀야 합니다.' \
    >korean-utf8.txt
  iconv -f UTF-8 -t EUC-KR korean-utf8.txt >korean-euckr.txt
)

echo "== HTTPS server on 127.0.0.1"
openssl s_server -accept 127.0.0.1:0 -cert "$fx/server.pem" -key "$fx/server-key.pem" -www \
  </dev/null >"$work/s_server.log" 2>&1 &
server_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/s_server.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/s_server.log"; echo "FAIL s_server did not start"; exit 1; }
url=https://127.0.0.1:$port/

echo "== under Wine"
wine_start=$SECONDS
run() { scripts/wine-run.sh "$exe" "$@"; }
status=0
# Wine's drive Z: is the root of the build machine's file system.
run checks "Z:$fx" "$url" | tr -d "\r" | tee "$work/checks.log" || status=1
run native-ca "$url" refused || status=1
run trust-ca "Z:$fx/ca.pem" || status=1
run native-ca "$url" ok || status=1
# Each imported target linked on its own (link_probe.cpp): built, and starts.
for probe in "$work"/build/link_probe_*.exe; do
  name=$(basename "$probe" .exe)
  if scripts/wine-run.sh "$probe"; then echo "ok   ${name#link_probe_} alone"; else
    echo "FAIL ${name#link_probe_} alone (exit $?)"
    status=1
  fi
done

echo "   Wine runs took $((SECONDS - wine_start)) s (the first one makes the Wine prefix)"

echo "== stack trace frames resolved offline"
# The program prints its run-time addresses and where Windows loaded it; the
# file addresses are those less the load address plus the image base.
base=$(sed -n 's/^ *trace base \([0-9a-fA-Fx]*\)$/\1/p' "$work/checks.log")
image_base=$($host-objdump -p "$exe" | awk '$1 == "ImageBase" { print $2 }')
named=0
while read -r address; do
  file_address=$(printf '0x%x' $((16#${address#0x} - 16#${base#0x} + 16#$image_base)))
  where=$($host-addr2line -f -C -e "$exe" "$file_address" | tr '\n' ' ')
  echo "   $address: $where"
  case $where in *capture_trace*windows_deps_check.cpp:*) named=1 ;; esac
done < <(sed -n 's/^ *trace frame \([0-9a-fA-Fx]*\):.*/\1/p' "$work/checks.log")
if [ -n "$base" ] && [ $named = 1 ]; then
  echo "ok   addr2line names capture_trace"
else
  echo "FAIL addr2line did not name capture_trace"
  status=1
fi
[ $status -eq 0 ] && echo "check-windows-deps: the prefix works under Wine" ||
  echo "check-windows-deps: FAILED"
exit $status
