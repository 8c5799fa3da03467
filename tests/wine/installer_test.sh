#!/usr/bin/env bash
# The installer under Wine, watched from Linux: a silent install lays out
# Program Files\Nerio (nerio.exe, the core's files it was packed with, the
# uninstaller and its log), the Start-menu shortcut, the "Programs and
# Features" entry and the NerioVPN service; the silent uninstall removes
# exactly those and the service, and leaves the user's data folders.
#
# Two installers: the one the build made (NERIO_WINDOWS_BUILD/nerio-setup.exe,
# scripts/build-installer.sh), which carries the real core and its data
# files (those of NERIO_WINDOWS_CORE_DIR, byte for byte), and one packed
# here from the same nerio.exe with a folder of stand-in core files
# (xray.exe, geoip.dat and geosite.dat, no wintun.dll: only the files
# present are packed). The installed program of the first starts its
# installed core: an engine of a user connects with it, which it can only
# do when the core reads the installed data files.
#
# With NERIO_SIGN_CA (the CA of a signed build) the build's installer, the
# installed nerio.exe and the uninstaller that the installer wrote must
# carry Authenticode signatures that osslsigncode verifies against it; so
# must the installer packed here, when the signing settings (NERIO_SIGN_*)
# are there to sign it with.
#
# Without NERIO_WINDOWS_BUILD or its nerio-setup.exe the test is skipped
# (exit 77). It uses the Windows build's own Wine prefix and keeps its
# persistent wineserver running, so that the service is not killed with
# the session.
set -uo pipefail

build="${NERIO_WINDOWS_BUILD:-}"
if [ -z "$build" ] || [ ! -f "$build/nerio-setup.exe" ] || [ ! -f "$build/nerio.exe" ]; then
  echo "skipped: NERIO_WINDOWS_BUILD does not name a Windows build with nerio-setup.exe"
  exit 77
fi
src="$(cd "$(dirname "$0")/../.." && pwd)"
core_dir="${NERIO_WINDOWS_CORE_DIR:?NERIO_WINDOWS_CORE_DIR names the Windows core the build packed}"
for f in xray.exe geoip.dat geosite.dat; do
  [ -f "$core_dir/$f" ] || { echo "FAIL: no $f in $core_dir"; exit 1; }
done
version="$(sed -n 's/.*kVersion = "\([0-9][0-9.]*\)".*/\1/p' "$src/src/engine/app.h")"

export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all LANG=C.UTF-8 LC_ALL=C.UTF-8
export WINEDLLOVERRIDES="winebrowser.exe=d;winemenubuilder.exe=d;mscoree=d;mshtml=d"
"$src/tests/windows/wine-prefix.sh" >/dev/null || { echo "no Wine prefix"; exit 1; }

drive="$WINEPREFIX/drive_c"
instdir="$drive/Program Files/Nerio"
shortcut="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Nerio VPN.lnk"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Nerio'
service_key='HKLM\System\CurrentControlSet\Services\NerioVPN'
# The data folders as the program finds them: %LOCALAPPDATA%\Nerio and
# %ProgramData%\Nerio.
localappdata="$(wine cmd /c 'echo %LOCALAPPDATA%' | tr -d '\r')"
userdata="$(winepath -u "$localappdata" | tr -d '\r')/Nerio"
servicedata="$drive/ProgramData/Nerio"
marker="installer-test-keep.txt"

tmp="$(mktemp -d)"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
check_file() { [ -f "$1" ] || fail "missing: $1"; }
check_gone() { [ ! -e "$1" ] || fail "still there: $1"; }
check_contains() { # text, expected part, what
  case "$1" in *"$2"*) ;; *) fail "$3: expected \"$2\" in: $1" ;; esac
}
# An Authenticode signature that chains to the build's CA (with
# NERIO_SIGN_CA only, and for a case whose installer was signed).
check_signed() {
  [ -n "${NERIO_SIGN_CA:-}" ] && [ -n "$signed" ] || return 0
  osslsigncode verify -CAfile "$NERIO_SIGN_CA" -TSA-CAfile "$NERIO_SIGN_CA" -in "$1" >"$tmp/verify.out" 2>&1 ||
    fail "no valid signature on $1: $(grep -iE 'fail|error|mismatch' "$tmp/verify.out" | head -3 | tr '\n' ' ')"
}
reg_value() { # key, value name -> the value's data
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
service_known() {
  wine sc query NerioVPN 2>/dev/null | grep -q SERVICE_NAME
}

# Whatever an interrupted run left: the service (and a process it left in
# this prefix), the installed files, the shortcut, the entry, our markers.
cleanup() {
  if service_known; then
    wine sc stop NerioVPN >/dev/null 2>&1
    wine sc delete NerioVPN >/dev/null 2>&1
  fi
  for pid in $(pgrep -f 'Nerio.(nerio|xray)\.exe' 2>/dev/null); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && kill "$pid" 2>/dev/null
  done
  rm -rf "$instdir"
  rm -f "$shortcut" "$userdata/$marker" "$servicedata/$marker"
  wine reg delete "$uninstall_key" /f >/dev/null 2>&1
  rmdir "$userdata" "$servicedata" 2>/dev/null
}
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; cleanup; rm -rf "$tmp"' EXIT
cleanup

# The installer with stand-in core files, packed the way the build packs.
mkdir -p "$tmp/core"
for f in xray.exe geoip.dat geosite.dat; do echo "stand-in $f" >"$tmp/core/$f"; done
"$src/installer/pack.sh" "$build/nerio.exe" "$tmp/with-core/nerio-setup.exe" "$tmp/core" >/dev/null ||
  { echo "FAIL: packing the installer with core files"; exit 1; }

# The installed engine with the installed core: an engine of a user (a
# data folder of its own, no core in it) with one server that is not
# there, and a page on loopback to probe. Its core sends the page direct
# only by geoip:private, so the connect holds only when the installed core
# started and read the installed geoip.dat; nothing is downloaded.
engine_with_installed_core() {
  local envrun="$build/tests/windows/envrun.exe"
  if [ ! -f "$envrun" ]; then
    echo "note: no $envrun (a build without tests): the installed engine is not run"
    return
  fi
  local user="$tmp/user" page_port api pid out
  rm -rf "$user"
  mkdir -p "$user/Nerio" "$tmp/www"
  echo "page" >"$tmp/www/index.html"
  page_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  python3 -m http.server --bind 127.0.0.1 --directory "$tmp/www" "$page_port" >/dev/null 2>&1 &
  pids+=("$!")
  local key=5b0e1a2c-3d4f-4a6b-8c7d-9e0f1a2b3c4d
  cat >"$user/Nerio/state.json" <<JSON
{"key": "$key", "syncedAt": $(date +%s), "selected": 0,
 "nodes": [{"tag": "Nerio-Gone", "host": "127.0.0.2", "port": 1, "uuid": "$key", "net": "raw"}]}
JSON
  # Nothing of the service's own may leave the machine.
  cat >"$user/settings.json" <<JSON
{"probeURLs": ["http://127.0.0.1:$page_port/", "http://127.0.0.1:$page_port/"],
 "internetURLs": ["http://127.0.0.1:$page_port/", "http://127.0.0.1:$page_port/"],
 "apiHosts": ["127.0.0.1:1", "127.0.0.1:1", "127.0.0.1:1", "127.0.0.1:1"], "dnsResolver": "127.0.0.1:1",
 "coreURL": "https://127.0.0.1:1/app/xray.exe"}
JSON
  wine "$envrun" "LOCALAPPDATA=$(winepath -w "$user" | tr -d '\r')" \
    "NERIO_SETTINGS=$(winepath -w "$user/settings.json" | tr -d '\r')" NERIO_NO_TUN=1 -- \
    'C:\Program Files\Nerio\nerio.exe' --engine </dev/null >"$tmp/engine.out" 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 300); do
    [ -s "$user/Nerio/port" ] && break
    sleep 0.1
  done
  api="$(cat "$user/Nerio/port" 2>/dev/null)"
  if [ -z "$api" ]; then
    fail "the installed engine wrote no port: $(cat "$tmp/engine.out")"
  else
    started=$(date +%s%N)
    out="$(curl -s -m 60 -X POST -H 'Content-Type: application/json' --data-binary '{}' "http://127.0.0.1:$api/api/connect")"
    echo "installed engine: connect with the installed core in $((($(date +%s%N) - started) / 1000000)) ms"
    check_contains "$out" '"connected":true' "the installed engine's connect"
    check_contains "$(cat "$user/Nerio/config.json" 2>/dev/null)" '"geoip:private"' "the document of the installed core"
    check_contains "$(cat "$user/Nerio/journal.txt" 2>/dev/null)" "ядро запущено: Nerio-Gone" "the journal"
    check_gone "$user/Nerio/xray.exe"
    curl -s -m 30 -X POST -H 'Content-Type: application/json' --data-binary '{}' "http://127.0.0.1:$api/api/disconnect" >/dev/null
    touch "$user/Nerio/quit"
  fi
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "the installed engine did not quit"
}

# Each case: the installer, the folder of the core files it was packed
# with, the core files it must lay out, those it must not, how many times
# it runs before the checks (a second run is an update over the installed
# program: its service is removed by the old nerio.exe and registered
# again), whether the installed engine runs its core, and whether the
# installer was signed.
packed_signed="$("$src/scripts/sign.sh" --configured && echo signed)"
cases=(
  "$build/nerio-setup.exe|$core_dir|xray.exe geoip.dat geosite.dat|wintun.dll|1|engine|signed"
  "$tmp/with-core/nerio-setup.exe|$tmp/core|xray.exe geoip.dat geosite.dat|wintun.dll|2||$packed_signed"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r setup from core absent installs engine signed <<<"$entry"
  echo "== $setup"
  check_signed "$setup"
  mkdir -p "$userdata" "$servicedata"
  echo "the user's account" >"$userdata/$marker"
  echo "the service's account" >"$servicedata/$marker"

  for round in $(seq "$installs"); do
    started=$(date +%s%N)
    wine "$setup" /S >"$tmp/setup.out" 2>&1
    rc=$?
    took=$((($(date +%s%N) - started) / 1000000))
    echo "silent install $round: exit $rc, $took ms"
    [ "$rc" -eq 0 ] || fail "the installer ended with $rc: $(cat "$tmp/setup.out")"
  done

  check_file "$instdir/nerio.exe"
  check_file "$instdir/uninstall.exe"
  check_file "$shortcut"
  cmp -s "$build/nerio.exe" "$instdir/nerio.exe" || fail "nerio.exe is not the built one"
  for f in $core; do
    check_file "$instdir/$f"
    cmp -s "$from/$f" "$instdir/$f" || fail "$f is not the one of $from"
  done
  for f in $absent; do check_gone "$instdir/$f"; done
  # The uninstaller is written by the installer at install time: its
  # signature was made when the installer was packed.
  check_signed "$instdir/nerio.exe"
  check_signed "$instdir/uninstall.exe"
  [ -n "$engine" ] && engine_with_installed_core
  # The shortcut starts the launcher: nerio.exe with no arguments.
  lnk="$(iconv -f UTF-16LE -t UTF-8 "$shortcut" 2>/dev/null | tr -d '\0'; tr -d '\0' <"$shortcut")"
  check_contains "$lnk" 'Program Files\Nerio\nerio.exe' "the shortcut's target"

  # The service, registered by nerio.exe --install.
  service_known || fail "sc query NerioVPN does not know the service"
  check_contains "$(reg_value "$service_key" ImagePath)" '"C:\Program Files\Nerio\nerio.exe" --service' "the service's command"
  # --install's exit code is in the log, whatever it was.
  log="$(iconv -f UTF-16 -t UTF-8 "$instdir/install.log" 2>/dev/null | tr -d '\r')"
  echo "$log" | sed 's/^/  install.log: /'
  check_contains "$log" "Nerio VPN $version: установка в C:\\Program Files\\Nerio" "install.log"
  check_contains "$log" "служба: nerio.exe --install, код " "install.log"

  # "Programs and Features".
  [ "$(reg_value "$uninstall_key" DisplayName)" = "Nerio VPN" ] || fail "DisplayName"
  [ "$(reg_value "$uninstall_key" DisplayVersion)" = "$version" ] || fail "DisplayVersion is not $version"
  [ "$(reg_value "$uninstall_key" Publisher)" = "Nerio" ] || fail "Publisher"
  [ "$(reg_value "$uninstall_key" UninstallString)" = '"C:\Program Files\Nerio\uninstall.exe"' ] || fail "UninstallString"
  [ "$(reg_value "$uninstall_key" InstallLocation)" = 'C:\Program Files\Nerio' ] || fail "InstallLocation"

  # A file of the user's own in the program's folder is not the
  # uninstaller's to remove (with the core files only).
  [ -n "$core" ] && echo "mine" >"$instdir/notes.txt"

  # The silent uninstall, as "Programs and Features" runs it: the
  # uninstaller hands over to a copy of itself in the temporary folder and
  # returns at once; the copy has finished when the last installed file is
  # gone. (Run in place with "_?=<folder>" the uninstaller waits, but
  # cannot delete itself and leaves uninstall.exe and the folder; and Wine
  # quotes a "_?=C:\Program Files\Nerio" argument, which NSIS then does
  # not see.)
  wine "$instdir/uninstall.exe" /S >"$tmp/uninstall.out" 2>&1 || fail "the uninstaller: $(cat "$tmp/uninstall.out")"
  gone() { [ ! -e "$instdir/uninstall.exe" ] && [ ! -e "$instdir/nerio.exe" ] && [ ! -e "$shortcut" ]; }
  for _ in $(seq 300); do
    gone && break
    sleep 0.1
  done
  # The entry is removed last.
  for _ in $(seq 20); do
    wine reg query "$uninstall_key" >/dev/null 2>&1 || break
    sleep 0.25
  done
  for f in nerio.exe uninstall.exe install.log $core; do check_gone "$instdir/$f"; done
  check_gone "$shortcut"
  if [ -n "$core" ]; then
    check_file "$instdir/notes.txt"
    rm -f "$instdir/notes.txt"
    rmdir "$instdir" 2>/dev/null
  else
    check_gone "$instdir"
  fi
  wine reg query "$uninstall_key" >/dev/null 2>&1 && fail "the uninstall entry is still there"
  service_known && fail "the service is still registered"
  # The user's data stays.
  [ "$(cat "$userdata/$marker" 2>/dev/null)" = "the user's account" ] || fail "the user data folder lost its file"
  [ "$(cat "$servicedata/$marker" 2>/dev/null)" = "the service's account" ] || fail "the service data folder lost its file"
  cleanup
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all good"
