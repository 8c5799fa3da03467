#!/usr/bin/env bash
# Builds the Windows installer in one go: nerio.exe first
# (scripts/build-windows.sh, which installs what it needs), NSIS through
# scripts/install-deps.sh, then installer/nerio.nsi packed by
# installer/pack.sh into build-windows/nerio-setup.exe.
#
#   scripts/build-installer.sh [CORE_DIR]
#
# CORE_DIR (or, without an argument, the environment variable
# NERIO_CORE_DIR) is an optional folder with the proxy core's files:
# whichever of xray.exe, geoip.dat, geosite.dat and wintun.dll it holds are
# installed beside nerio.exe. Without it the installer carries nerio.exe
# alone (the program then looks for the core in its data folder).
#
# Prints the installer's size in bytes, then its path as the last line.
set -euo pipefail
cd "$(dirname "$0")/.."
core="${1:-${NERIO_CORE_DIR:-}}"
if [ -n "$core" ] && [ ! -d "$core" ]; then
  echo "build-installer: no such folder of core files: $core" >&2
  exit 1
fi
scripts/build-windows.sh >/dev/null
scripts/install-deps.sh windows
pack=(build-windows/nerio.exe build-windows/nerio-setup.exe)
[ -n "$core" ] && pack+=("$core")
installer/pack.sh "${pack[@]}"
echo "build-windows/nerio-setup.exe"
