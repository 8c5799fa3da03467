#!/usr/bin/env bash
# Builds the Windows libraries the executable links (static, MinGW-w64 with
# posix threads) from Debian's own source packages: libsodium, c-ares, curl
# with Schannel, cpp-httplib's full header, nlohmann-json and GoogleTest.
#
# They are built once per set of source versions into a cache folder
# outside the work tree and reused while the versions, the compiler and
# this recipe stay the same. Prints the prefix (include/, lib/) as the last
# line of standard output; progress goes to standard error.
#
#   NERIO_WIN_CACHE   the cache folder (default ~/.cache/nerio/windows-deps)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
toolchain="$root/cmake/windows-toolchain.cmake"
cache="${NERIO_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nerio/windows-deps}"
host=x86_64-w64-mingw32
jobs=$(nproc)

say() { echo "windows-deps: $*" >&2; }

# The exact source version apt would fetch, e.g. "curl_7.88.1-10+deb12u15".
dsc() { apt-get source --print-uris "$1" 2>/dev/null | awk '/\.dsc/ {print $2}' | sed 's/\.dsc$//' | head -1; }

# Each question to apt takes seconds of reading its lists: the four are
# asked at once, their answers kept in this order.
asked="$(mktemp -d "${TMPDIR:-/tmp}/nerio-windeps-dsc.XXXXXX")"
for p in libsodium c-ares curl cpp-httplib; do dsc "$p" >"$asked/$p" & done
wait
versions="$(for p in libsodium c-ares curl cpp-httplib; do cat "$asked/$p"; done)"
rm -rf "$asked"
if [ "$(echo "$versions" | grep -c .)" -ne 4 ]; then
  say "apt cannot name every source package (is deb-src enabled?):"
  echo "$versions" >&2
  exit 1
fi
versions+=$'\n'"googletest $(dpkg-query -W -f='${Version}' googletest)"
versions+=$'\n'"nlohmann-json3-dev $(dpkg-query -W -f='${Version}' nlohmann-json3-dev)"
versions+=$'\n'"$($host-gcc-posix --version | head -1)"
key="$( (echo "$versions"; cat "$0" "$toolchain") | sha256sum | cut -c1-16)"
prefix="$cache/$key"

# Two runs at once (two work trees, say) would build into the same folder,
# or one would remove what the other is building.
mkdir -p "$cache"
exec 9>"$cache.lock"
flock 9

if [ -f "$prefix/.complete" ]; then
  # Marks the build as in use: runs of other versions keep it (below).
  touch "$prefix/.complete"
  say "reusing $prefix"
  echo "$prefix"
  exit 0
fi

say "building into $prefix (sources: $(echo "$versions" | head -4 | tr '\n' ' '))"
# Builds of other versions go once no run has used them for a day: a work
# tree on another version may still be building against one. A folder
# without its mark is what a stopped run left half-built (none is being
# built: that run would hold the lock).
for old in "$cache"/*/; do
  old="${old%/}"
  [ -d "$old" ] && [ "${old##*/}" != "$key" ] || continue
  if [ ! -f "$old/.complete" ] || [ -n "$(find "$old/.complete" -mtime +0)" ]; then
    rm -rf "$old"
  fi
done
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib"
work="$(mktemp -d "${TMPDIR:-/tmp}/nerio-windeps.XXXXXX")"
trap 'rm -rf "$work"' EXIT

fetch() {  # package -> the unpacked source folder's path
  local d="$work/src-$1"
  mkdir -p "$d"
  (cd "$d" && apt-get source -qq "$1" >/dev/null 2>&1) || { say "apt-get source $1 failed"; return 1; }
  find "$d" -mindepth 1 -maxdepth 1 -type d | head -1
}

build_sodium() {
  local s
  s="$(fetch libsodium)"
  cd "$s"
  # autogen.sh would download; autoreconf uses what is installed.
  autoreconf -fi
  # Dependency tracking serves rebuilds, and this tree is built once.
  ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static --disable-dependency-tracking \
    CC=$host-gcc-posix CFLAGS="-O2"
  make -j"$jobs"
  make install
}

build_cares() {
  local s
  s="$(fetch c-ares)"
  # Debian's security backport names a constant only Linux headers define.
  sed -i 's/\bINADDRSZ\b/NS_INADDRSZ/g' "$s/src/lib/inet_net_pton.c"
  cmake -S "$s" -B "$s/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DNERIO_WIN_DEPS="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCARES_STATIC=ON -DCARES_SHARED=OFF -DCARES_BUILD_TOOLS=OFF -DCARES_BUILD_TESTS=OFF
  cmake --build "$s/build" -j "$jobs"
  cmake --install "$s/build"
}

build_curl() {
  local s
  s="$(fetch curl)"
  cd "$s"
  # The source comes with the variant patches applied, which rename the
  # library for NSS and GnuTLS; undo them, last first.
  patch -R -p1 -s < debian/patches/99_nss.patch
  patch -R -p1 -s < debian/patches/90_gnutls.patch
  autoreconf -fi
  # No pthreads: the executable would need libwinpthread-1.dll.
  ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static --disable-dependency-tracking \
    CC=$host-gcc-posix CFLAGS="-O2" \
    --with-schannel --without-openssl --without-gnutls --without-nss --without-wolfssl --without-mbedtls \
    --disable-pthreads --enable-proxy --enable-ipv6 \
    --without-libpsl --without-zlib --without-brotli --without-zstd --without-nghttp2 --without-ngtcp2 \
    --without-nghttp3 --without-libidn2 --without-librtmp --without-libssh2 --without-libssh \
    --without-libgsasl --without-ca-bundle --without-ca-path \
    --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
    --disable-pop3 --disable-imap --disable-smtp --disable-smb --disable-gopher --disable-mqtt \
    --disable-ftp --disable-file --disable-manual --disable-ntlm --disable-kerberos-auth
  make -j"$jobs" -C lib
  make -C lib install
  make -C include install
  make install-pkgconfigDATA
}

build_gtest() {
  cmake -S /usr/src/googletest -B "$work/gtest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DNERIO_WIN_DEPS="$prefix" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  cmake --build "$work/gtest" -j "$jobs"
  cmake --install "$work/gtest"
}

headers() {
  local s
  s="$(fetch cpp-httplib)"
  # Debian's -dev header holds declarations only; the full one is in the source.
  cp "$s/httplib.h" "$prefix/include/httplib.h"
  cp -r /usr/include/nlohmann "$prefix/include/"
}

# The three configure-and-make builds are mostly single-threaded shell
# work, so they run side by side; each keeps its own log.
pids=()
for step in build_sodium build_cares build_curl build_gtest headers; do
  ( set -euo pipefail; start=$SECONDS; "$step"; echo $((SECONDS - start)) >"$work/$step.took" ) >"$work/$step.log" 2>&1 &
  pids+=("$!:$step")
done
failed=0
for p in "${pids[@]}"; do
  if ! wait "${p%%:*}"; then
    say "${p#*:} failed; the end of its log:"
    tail -40 "$work/${p#*:}.log" >&2
    failed=1
  else
    say "${p#*:}: $(cat "$work/${p#*:}.took") s"
  fi
done
if [ "$failed" -ne 0 ]; then
  rm -rf "$prefix"
  exit 1
fi
echo "$versions" >"$prefix/.versions"
touch "$prefix/.complete"
say "done"
echo "$prefix"
