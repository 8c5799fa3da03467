#!/usr/bin/env bash
# Builds the Windows installer in one go: nerio.exe first
# (scripts/build-windows.sh, which installs what it needs), NSIS through
# scripts/install-deps.sh, then installer/nerio.nsi packed by
# installer/pack.sh into build-windows/nerio-setup.exe.
#
#   scripts/build-installer.sh [CORE_DIR | --no-core]
#
# The installer carries the proxy core: xray.exe, geoip.dat and geosite.dat
# (and wintun.dll where the folder has one) are installed beside nerio.exe.
# They come from CORE_DIR (or, without an argument, the environment
# variable NERIO_CORE_DIR): a folder with those files, or the folder
# scripts/build-core.sh prints, whose windows/ is taken. Without either,
# scripts/build-core.sh is run (about 6 minutes the first time, then
# cached). --no-core packs nerio.exe alone: the program then downloads the
# core into its data folder at the first connect, without its data files.
#
# With a signing certificate set (NERIO_SIGN_*, see scripts/sign.sh)
# nerio.exe, the uninstaller and the installer are signed with Authenticode;
# without one, a line says they are not.
#
# Prints the installer's size in bytes, then its path as the last line.
set -euo pipefail
cd "$(dirname "$0")/.."
core="${1:-${NERIO_CORE_DIR:-}}"
if [ "$core" = "--no-core" ]; then
  core=""
elif [ -z "$core" ]; then
  echo "build-installer: the proxy core from scripts/build-core.sh" >&2
  core="$(scripts/build-core.sh | tail -1)/windows"
else
  [ -d "$core" ] || { echo "build-installer: no such folder of core files: $core" >&2; exit 1; }
  [ ! -f "$core/xray.exe" ] && [ -f "$core/windows/xray.exe" ] && core="$core/windows"
  for f in xray.exe geoip.dat geosite.dat; do
    [ -f "$core/$f" ] || { echo "build-installer: $core has no $f (the folder of scripts/build-core.sh, or its windows/)" >&2; exit 1; }
  done
fi
scripts/build-windows.sh >/dev/null
scripts/install-deps.sh windows
pack=(build-windows/nerio.exe build-windows/nerio-setup.exe)
[ -n "$core" ] && pack+=("$core")
installer/pack.sh "${pack[@]}"
echo "build-windows/nerio-setup.exe"
