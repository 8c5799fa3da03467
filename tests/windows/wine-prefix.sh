#!/usr/bin/env bash
# Makes the Wine prefix WINEPREFIX once (about 15 s) and keeps a persistent
# wineserver for it running. Safe to call from tests running side by side.
set -euo pipefail
: "${WINEPREFIX:?}"
here="$(cd "$(dirname "$0")" && pwd)"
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
# Go programs, the Xray core among them, take their random bytes from
# bcryptprimitives.dll since Go 1.22, and Debian 12's Wine 8.0 has none: the
# core stops at start ("bcryptprimitives.dll not found"). The prefix gets our
# stand-in (tests only; Windows has the real one), which also lets Go's UDP
# sockets past an ioctl this Wine lacks; it is built again when its source
# changes. A Wine with a library of its own leaves a file there, which
# stays.
dll="$WINEPREFIX/drive_c/windows/system32/bcryptprimitives.dll"
stamp="$WINEPREFIX/.nerio-bcryptprimitives"
want="$(sha256sum "$here/tools/bcryptprimitives.c" | cut -c1-16)"
if { [ ! -e "$dll" ] || [ -f "$stamp" ]; } && [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  if command -v x86_64-w64-mingw32-gcc >/dev/null; then
    x86_64-w64-mingw32-gcc -O2 -Wall -Wextra -shared -static-libgcc -o "$dll.tmp" \
      "$here/tools/bcryptprimitives.c" -lbcrypt -lws2_32 9>&-
    mv -f "$dll.tmp" "$dll"
    echo "$want" >"$stamp"
  else
    echo "wine-prefix: no x86_64-w64-mingw32-gcc to build bcryptprimitives.dll: Go programs (the Xray core) stop at start in $WINEPREFIX" >&2
  fi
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
