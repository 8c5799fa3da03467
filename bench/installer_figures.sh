#!/usr/bin/env bash
# Figures of the Windows installer: its size against nerio.exe's, and the
# time of a silent install (nerio-setup.exe /S, which waits for
# nerio.exe --install) and of a silent uninstall (until the hand-over copy of
# the uninstaller has removed the last file) under Wine.
#
#   flock /tmp/nerio-ports.lock bench/installer_figures.sh [BUILD_DIR] [ROUNDS]
#
# BUILD_DIR is the Windows build with nerio-setup.exe (default build-windows,
# see scripts/build-installer.sh); its Wine prefix is used. The service's
# engine takes the fixed service port, hence the lock.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build-windows}" && pwd)"
rounds="${2:-3}"
setup="$build/nerio-setup.exe"
[ -f "$setup" ] || { echo "no $setup: run scripts/build-installer.sh" >&2; exit 1; }

export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="winebrowser.exe=d;winemenubuilder.exe=d;mscoree=d;mshtml=d"
tests/windows/wine-prefix.sh >/dev/null
instdir="$WINEPREFIX/drive_c/Program Files/Nerio"
[ ! -e "$instdir" ] || { echo "Nerio is installed in this prefix already: $instdir" >&2; exit 1; }

ms() { echo $(($(date +%s%N) / 1000000)); }
size=$(stat -c %s "$setup")
exe=$(stat -c %s "$build/nerio.exe")
echo "nerio-setup.exe: $size bytes ($((size * 100 / exe))% of nerio.exe's $exe bytes)"
for i in $(seq "$rounds"); do
  t0=$(ms)
  wine "$setup" /S >/dev/null
  t1=$(ms)
  code="$(iconv -f UTF-16 -t UTF-8 "$instdir/install.log" | grep -o 'код [0-9]*' || echo '?')"
  wine "$instdir/uninstall.exe" /S
  while [ -e "$instdir/nerio.exe" ] || [ -e "$instdir/uninstall.exe" ]; do sleep 0.05; done
  t2=$(ms)
  echo "round $i: silent install $((t1 - t0)) ms (nerio.exe --install: $code), silent uninstall $((t2 - t1)) ms"
done
