#!/usr/bin/env bash
# Packs a built nerio.exe into the installer with NSIS (makensis):
#
#   installer/pack.sh NERIO_EXE OUT_FILE [CORE_DIR]
#
# CORE_DIR, when given, is a folder with the proxy core's files: whichever
# of xray.exe, geoip.dat, geosite.dat and wintun.dll it holds go beside
# nerio.exe. The version comes from the code (kVersion in src/engine/app.h),
# the one place it is written. With a signing certificate set (see
# scripts/sign.sh) the uninstaller inside and the installer are signed;
# without one, one line says they are not. Prints the installer's size in
# bytes. scripts/build-installer.sh builds nerio.exe and calls this.
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 NERIO_EXE OUT_FILE [CORE_DIR]" >&2
  exit 2
fi
here="$(cd "$(dirname "$0")" && pwd)"
abs() { case "$1" in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
exe="$(abs "$1")"
out="$(abs "$2")"
core="${3:-}"
[ -f "$exe" ] || { echo "pack: no such program: $exe" >&2; exit 1; }
if [ -n "$core" ]; then
  [ -d "$core" ] || { echo "pack: no such folder of core files: $core" >&2; exit 1; }
  core="$(cd "$core" && pwd)"
fi
command -v makensis >/dev/null || { echo "pack: makensis is missing (scripts/install-deps.sh windows installs it)" >&2; exit 1; }

version="$(sed -n 's/.*kVersion = "\([0-9][0-9.]*\)".*/\1/p' "$here/../src/engine/app.h")"
[ -n "$version" ] || { echo "pack: no kVersion in src/engine/app.h" >&2; exit 1; }

sign="$here/../scripts/sign.sh"
defines=(-DVERSION="$version" -DEXE="$exe" -DOUTFILE="$out")
[ -n "$core" ] && defines+=(-DCOREDIR="$core")
signing=0
if "$sign" --configured; then
  signing=1
  defines+=(-DSIGN="$(cd "$(dirname "$sign")" && pwd)/sign.sh")
fi
mkdir -p "$(dirname "$out")"
# -WX: a warning (a missing file, a bad option) fails the build; so does a
# failed signature of the uninstaller. makensis's own output shows only
# then.
if ! log="$(makensis -V2 -WX "${defines[@]}" "$here/nerio.nsi" 2>&1)"; then
  echo "$log" >&2
  echo "pack: makensis failed" >&2
  exit 1
fi
[ "$signing" -eq 0 ] || echo "sign: signed the uninstaller inside $(basename "$out")"
"$sign" "$out"
echo "$(basename "$out") $version: $(stat -c %s "$out") bytes"
