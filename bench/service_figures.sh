#!/usr/bin/env bash
# How long "nerio.exe --install" takes under Wine's service manager, from
# its start until the service's engine answers on 10815 from Linux: five
# rounds of install and uninstall, and their median.
#
#   flock -o /tmp/nerio-ports.lock bench/service_figures.sh [BUILD_DIR] [ROUNDS]
#
# BUILD_DIR is the Windows build (default build-windows); its Wine prefix is
# used. The service's engine takes the fixed service port, hence the lock
# (-o: the Wine session started here must not inherit it).
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:-build-windows}" && pwd)"
rounds="${2:-5}"
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
export WINEDLLOVERRIDES="winebrowser.exe=d;winemenubuilder.exe=d;mscoree=d;mshtml=d"
tests/windows/wine-prefix.sh >/dev/null
exe="$build/nerio.exe"
ms() { echo $(($(date +%s%N) / 1000000)); }
answers() { curl -s -m 1 -o /dev/null "http://127.0.0.1:10815/api/state"; }
if answers; then
  echo "port 10815 answers already: stop whatever holds it" >&2
  exit 1
fi

times=()
for i in $(seq "$rounds"); do
  t0=$(ms)
  wine "$exe" --install >/tmp/nerio-service-figures.out 2>&1 &
  until answers; do sleep 0.02; done
  t1=$(ms)
  wait $! || { echo "--install failed: $(cat /tmp/nerio-service-figures.out)" >&2; exit 1; }
  t2=$(ms)
  wine "$exe" --uninstall >/dev/null 2>&1 || true
  while answers; do sleep 0.05; done
  times+=($((t1 - t0)))
  echo "round $i: answering on 10815 after $((t1 - t0)) ms; --install ended after $((t2 - t0)) ms"
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((rounds + 1) / 2))p")
echo "median of $rounds: $median ms from --install to the service's engine answering"
