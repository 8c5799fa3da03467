#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Only missing packages are fetched, so a second run takes a second.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev libc-ares-dev libsodium-dev nlohmann-json3-dev libcpp-httplib-dev
  v2ray dnsmasq-base openssl curl procps wrk
  chromium xvfb
)
# Node.js and npm run the browser tests; a machine that has them from
# elsewhere keeps its own.
command -v npm >/dev/null 2>&1 || PACKAGES+=(nodejs npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
