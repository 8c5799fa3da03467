#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Only missing packages are fetched, so a second run takes a second.
#
#   install-deps.sh           everything (both builds, all tests, the demo)
#   install-deps.sh windows   only what the Windows executable's build needs
set -euo pipefail

LINUX_PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # lld links the program with its functions in src/link_order.txt's order.
  lld
  # The names' check (scripts/check-style.sh): Debian's unversioned package
  # brings clang-tidy and run-clang-tidy of the same version as clang.
  clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev libc-ares-dev libsodium-dev nlohmann-json3-dev libcpp-httplib-dev
  dnsmasq-base openssl curl procps wrk python3 unicode-data iproute2
  chromium xvfb
  # The proxy core's data files are made from Debian's country databases
  # through libgeoip; its lookup tool is the check's independent answer.
  geoip-database libgeoip-dev geoip-bin
)
# The Windows build: MinGW-w64 with posix threads, the tools that build the
# libraries from Debian's source packages, GoogleTest's and JSON's sources,
# Wine to run the result, NSIS to pack it into the installer, osslsigncode
# to sign both with Authenticode (and openssl for the tests' throwaway
# signing CA), and a virtual display for the Wine tests that need a window.
WINDOWS_PACKAGES=(
  cmake ninja-build g++-mingw-w64-x86-64-posix mingw-w64-tools autoconf automake libtool dpkg-dev
  googletest nlohmann-json3-dev wine64 wine python3 unicode-data nsis osslsigncode openssl xvfb
)

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive

if [ "${1:-}" = "windows" ]; then
  PACKAGES=("${WINDOWS_PACKAGES[@]}")
else
  PACKAGES=("${LINUX_PACKAGES[@]}" "${WINDOWS_PACKAGES[@]}")
  # Node.js and npm run the browser tests; a machine that has them from
  # elsewhere keeps its own.
  command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Windows libraries are built from Debian's source packages: apt must
# know the archive's sources (deb-src) as well as its packages.
if ! apt-get source --print-uris curl >/dev/null 2>&1; then
  changed=0
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    if grep -q '^Types: deb$' "$f"; then
      $SUDO sed -i 's/^Types: deb$/Types: deb deb-src/' "$f"
      changed=1
    fi
  done
  if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | $SUDO tee -a /etc/apt/sources.list >/dev/null
    changed=1
  fi
  if [ "$changed" -eq 1 ]; then
    $SUDO apt-get update -qq
  fi
fi
