#!/usr/bin/env bash
# Installs what the tests need, builds and runs the whole suite:
#   0. the names of the sources against STYLE.md (clang-tidy), before
#      anything is built, so that a style fault fails fast; then the proxy
#      core, Xray, built from its Go module for Linux and Windows
#      (scripts/build-core.sh, cached outside the work tree): the core of
#      every test, and the VLESS servers they talk to;
#   1. the product build (g++), every test;
#   2. a clang build with AddressSanitizer and UndefinedBehaviorSanitizer
#      (and the thread-safety analysis as errors), every test but the soak
#      (which measures the engine's memory, and the sanitizer's allocator
#      holds memory back on purpose);
#   3. a clang build with ThreadSanitizer, the tests whose code runs on
#      several threads at once;
#   4. the web page in Chromium against the engine of the product build
#      (tests/browser, node's test runner);
#   5. the Windows executable: the cache of Windows libraries, the cross
#      build of nerio.exe and its tests, nerio.exe and the installer (NSIS,
#      with the real core) signed with a throwaway code-signing CA made for
#      this run, the tests under Wine, the engine end to end under Wine
#      watched from Linux (through the real Windows core), the signatures
#      verified, and the installer installed and removed under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
# Tests mostly wait on sockets and timers, and those that take the core's
# fixed ports run in private networks of their own (as root): twice as
# many at once as there are processors keeps both busy.
test_jobs=$((jobs * 2))
leg_start=$SECONDS
leg_done() {
  echo "== $1 took $((SECONDS - leg_start)) s"
  leg_start=$SECONDS
}

echo "== the names against STYLE.md"
scripts/check-style.sh build-style
leg_done "the style check"

echo "== the proxy core"
core="$(scripts/build-core.sh | tail -1)"
leg_done "the proxy core"

echo "== product build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DNERIO_TESTS=ON -DNERIO_CORE_DIR="$core" >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$test_jobs"
leg_done "the product build"

echo "== clang build with ASan + UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS_DEBUG="-O0 -gline-tables-only" -DNERIO_SANITIZE=address,undefined -DNERIO_BENCH=OFF \
  -DNERIO_CORE_DIR="$core" >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -LE soak --output-on-failure -j "$test_jobs"
leg_done "the ASan + UBSan build"

echo "== clang build with ThreadSanitizer: the concurrency tests"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DNERIO_SANITIZE=thread -DNERIO_BENCH=OFF \
  -DNERIO_CORE_DIR="$core" >/dev/null
cmake --build build-tsan -j "$jobs" --target concurrency_tests
# Only those executables are built; the rest show up as *_NOT_BUILT.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
  ctest --test-dir build-tsan -E "_NOT_BUILT|fuzz_corpus" --output-on-failure -j "$test_jobs"
leg_done "the ThreadSanitizer build"

echo "== the page in a real browser (headless Chromium, and a real window under Xvfb)"
# Against the engine of the product build; one file at a time, as some of
# them start a core on its fixed ports.
(cd tests/browser && npm ci --no-audit --no-fund && node --test --test-concurrency=1)
leg_done "the browser tests"

echo "== the Windows executable under Wine"
deps="$(scripts/windows-deps.sh | tail -1)"
leg_done "the Windows libraries"
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/windows-toolchain.cmake -DNERIO_WIN_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE=Release -DNERIO_TESTS=ON -DNERIO_BENCH=OFF -DNERIO_LINUX_BUILD="$PWD/build" \
  -DNERIO_CORE_DIR="$core" >/dev/null
cmake --build build-windows -j "$jobs"
leg_done "the Windows build"

# Signed as a release is signed, through the same scripts, with a throwaway
# code-signing CA and time-stamp authority of this run (never committed:
# the keys live in a temporary folder, removed at the end): nerio.exe, the
# uninstaller inside the installer, and the installer with the real core.
# The tests verify the signatures against this CA (NERIO_SIGN_CA).
signing="$(mktemp -d)"
tsa_pid=""
# The time-stamp authority and the tests' persistent wineserver end with
# this script.
trap '[ -z "$tsa_pid" ] || kill "$tsa_pid" 2>/dev/null; rm -rf "$signing"; [ -z "${WINEPREFIX:-}" ] || wineserver -k 2>/dev/null || true' EXIT
tests/doubles/signing/make-ca.sh "$signing"
python3 tests/doubles/signing/tsa.py "$signing" "$signing/tsa.port" &
tsa_pid=$!
for _ in $(seq 100); do [ -s "$signing/tsa.port" ] && break; sleep 0.05; done
export NERIO_SIGN_PKCS12="$signing/signer.p12" NERIO_SIGN_PASSWORD_FILE="$signing/password" \
  NERIO_SIGN_TIMESTAMP_URL="http://127.0.0.1:$(cat "$signing/tsa.port")" NERIO_SIGN_CA="$signing/ca.crt"
scripts/build-installer.sh "$core"
leg_done "signing and packing the installer"

export WINEPREFIX="$PWD/build-windows/wineprefix"
tests/windows/wine-prefix.sh >/dev/null
ctest --test-dir build-windows --output-on-failure -j "$jobs"
NERIO_WINDOWS_BUILD="$PWD/build-windows" ctest --test-dir build -L wine --output-on-failure
leg_done "the Windows tests under Wine"

echo "== all tests passed"
