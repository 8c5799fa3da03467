#!/usr/bin/env bash
# Runs a command with the service double beside it as a process of its
# own: starts service_double_server, waits for its control port, exports
# NERIO_DOUBLE=127.0.0.1:PORT to the command, runs it, stops the server and
# exits with the command's status. Tests built against the remote build of
# the double (nerio_service_double_remote) find the server this way.
#
#   with-remote-double.sh [--timeout SECONDS] [SERVER] -- COMMAND [ARGS...]
#
#   SERVER      the service_double_server executable; $NERIO_DOUBLE_SERVER
#               when left out
#   --timeout   ends the command after SECONDS (SIGTERM, then SIGKILL 5 s
#               later); the status is then 124
#
# A Windows test executable under Wine, which reaches the server's files
# (its CA) through the Z: drive:
#
#   NERIO_HOST_PATH_PREFIX=Z: tests/doubles/service/with-remote-double.sh \
#       build/tests/doubles/service/service_double_server -- wine build-win/tests/signin_test.exe
#
# Exit status: the command's; 124 when it ran out of time; 125 for a usage
# error or a server that does not start; 77 when the server or the
# command's program does not exist (a build that left them out: CTest
# counts that as skipped); 128+N when this script got signal N. However it
# ends, the command and the server are stopped and the temporary folder
# removed; if this script is killed outright, the server still ends (it
# asks for SIGTERM when its parent dies).
set -u

me="with-remote-double.sh"
say() { echo "$me: $*" >&2; }
usage() {
  say "usage: $me [--timeout SECONDS] [SERVER] -- COMMAND [ARGS...]"
  exit 125
}

limit=""
server="${NERIO_DOUBLE_SERVER:-}"
while [ $# -gt 0 ]; do
  case "$1" in
    --timeout) [ $# -ge 2 ] || usage; limit="$2"; shift 2 ;;
    --timeout=*) limit="${1#*=}"; shift ;;
    --) shift; break ;;
    -*) usage ;;
    *) server="$1"; shift ;;
  esac
done
[ $# -gt 0 ] || usage
case "$limit" in
  "") ;;
  *[!0-9]* | 0) say "--timeout takes a whole number of seconds, not \"$limit\""; exit 125 ;;
esac
if [ -z "$server" ]; then
  say "no server: name service_double_server before -- or set NERIO_DOUBLE_SERVER"
  exit 125
fi
if [ ! -e "$server" ]; then
  say "$server does not exist (not built?)"
  exit 77
fi
if [ ! -x "$server" ]; then
  say "$server is not an executable file"
  exit 125
fi
if ! command -v -- "$1" >/dev/null; then
  say "$1 does not exist (not built?)"
  exit 77
fi

dir="$(mktemp -d "${TMPDIR:-/tmp}/nerio-double.XXXXXX")" || exit 125
server_pid=""
cmd_pid=""

stop() {  # pid: SIGTERM, then SIGKILL after 5 s
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
cleanup() {
  trap - EXIT INT TERM HUP
  [ -n "$cmd_pid" ] && stop "$cmd_pid"
  [ -n "$server_pid" ] && stop "$server_pid"
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'say "interrupted"; cleanup; exit 130' INT
trap 'say "terminated"; cleanup; exit 143' TERM
trap 'say "hung up"; cleanup; exit 129' HUP

"$server" "$dir/port" &
server_pid=$!
# The server writes the file through a rename, so it is whole once there.
for _ in $(seq 300); do
  [ -s "$dir/port" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    wait "$server_pid"
    say "service_double_server ended (status $?) before it served"
    server_pid=""
    exit 125
  fi
  sleep 0.1
done
if [ ! -s "$dir/port" ]; then
  say "service_double_server wrote no port within 30 s"
  exit 125
fi
NERIO_DOUBLE="127.0.0.1:$(cat "$dir/port")"
export NERIO_DOUBLE

# In the background so that the traps above run while it does; standard
# input stays the script's own (a background job would get /dev/null).
if [ -n "$limit" ]; then
  timeout -k 5 "$limit" "$@" <&0 &
else
  "$@" <&0 &
fi
cmd_pid=$!
wait "$cmd_pid"
status=$?
cmd_pid=""
[ "$status" -eq 124 ] && [ -n "$limit" ] && say "the command ran out of its $limit s"
kill -0 "$server_pid" 2>/dev/null || say "service_double_server ended while the command ran"
exit "$status"
