#!/usr/bin/env bash
# Builds the Windows executable by itself: installs what it needs, fills
# or reuses the cache of Windows libraries (scripts/windows-deps.sh), and
# leaves the program at build-windows/nerio.exe (static: it needs no MinGW
# DLL, only Windows' own), signed with Authenticode when a certificate is
# set (NERIO_SIGN_*, see scripts/sign.sh; without one a line says it is
# not). Progress goes to standard error; the last line of standard output
# is the program's path.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh windows
deps="$(scripts/windows-deps.sh | tail -1)"

# A build folder made by the tests keeps its options (tests on); a fresh
# one builds the program alone.
options=()
[ -f build-windows/CMakeCache.txt ] || options=(-DNERIO_TESTS=OFF -DNERIO_BENCH=OFF)
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/windows-toolchain.cmake \
  -DNERIO_WIN_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release "${options[@]}" >/dev/null
cmake --build build-windows -j "$(nproc)" --target nerio
scripts/sign.sh build-windows/nerio.exe >&2
echo "build-windows/nerio.exe"
