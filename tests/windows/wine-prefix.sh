#!/usr/bin/env bash
# Makes the Wine prefix WINEPREFIX once (about 15 s) and keeps a persistent
# wineserver for it running. Safe to call from tests running side by side.
set -euo pipefail
: "${WINEPREFIX:?}"
export WINEDEBUG=-all
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock 9
if [ ! -f "$WINEPREFIX/.nerio-ready" ]; then
  rm -rf "$WINEPREFIX"
  WINEDLLOVERRIDES="mscoree=d;mshtml=d" wineboot -i >/dev/null 2>&1 9>&- || true
  wineserver -w 9>&-
  touch "$WINEPREFIX/.nerio-ready"
fi
# A persistent server outlives the programs; detached from our output so
# that callers waiting on it are not held. A second one for the same prefix
# sees the first and leaves at once.
setsid wineserver -p </dev/null >/dev/null 2>&1 9>&- || true
# The session's own programs (the service manager and its services, the
# device drivers) start with the first program of a session and inherit
# its descriptors: started here, detached, they hold no caller's output
# pipe or lock open.
setsid wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
echo "$WINEPREFIX"
