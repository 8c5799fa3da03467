#!/usr/bin/env bash
# The whole client on this machine against local stand-ins for the service
# (tools/demo/demo_service): its server, a DNS server naming its hosts, two
# VLESS servers of the Xray core (Reality on 127.0.0.2, xhttp over TLS on
# 127.0.0.3), and the real Xray core (scripts/build-core.sh) as the
# client's core.
#
#   tools/demo/demo.sh [nerio arguments]     (scripts/run.sh calls it)
#
# Everything lives in a fresh temporary folder: the client's user folder
# (LOCALAPPDATA), the settings that point it at the stand-ins, and the
# stand-ins' test CA. Ctrl-C ends everything it started.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${NERIO_BUILD:-$root/build}"
nerio="$build/src/nerio"
demo_service="$build/tools/demo/demo_service"
for f in "$nerio" "$demo_service"; do
  [ -x "$f" ] || { echo "demo: $f is missing; build the targets nerio and demo_service first" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/nerio-demo-XXXXXX")"
chmod 755 "$work"
mkdir -m 755 "$work/service" "$work/bin"
service_pid=""
client_pid=""
port=""

stop_all() {
  trap - EXIT INT TERM HUP
  # Whatever fails from here on, the rest still runs; the terminal may be
  # gone already.
  set +e
  trap '' PIPE
  echo
  echo "demo: stopping"
  if [ -n "$client_pid" ] && kill -0 "$client_pid" 2>/dev/null; then
    # The engine disconnects and stops its core on a quit request.
    [ -n "$port" ] && curl -s -m 3 -o /dev/null -d '{}' "http://127.0.0.1:$port/api/quit" || true
    for _ in $(seq 50); do kill -0 "$client_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  # The client runs in a session of its own; its group takes the browser
  # window along.
  [ -n "$client_pid" ] && kill -KILL -- "-$client_pid" 2>/dev/null || true
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 130' INT TERM HUP

# The stand-ins. They print one line per request the client makes.
"$demo_service" --out "$work/service" &
service_pid=$!
for _ in $(seq 300); do
  [ -f "$work/service/demo.json" ] && break
  kill -0 "$service_pid" 2>/dev/null || { echo "demo: the stand-ins did not start" >&2; exit 1; }
  sleep 0.1
done
[ -f "$work/service/demo.json" ] || { echo "demo: the stand-ins did not start in time" >&2; exit 1; }
# One member of demo.json: a text or a number.
fact() {
  sed -n -e "s/^ *\"$1\": \"\\(.*\\)\",\\{0,1\\}$/\\1/p" -e "s/^ *\"$1\": \\([0-9][0-9]*\\),\\{0,1\\}$/\\1/p" \
    "$work/service/demo.json"
}

# The core, where the client keeps a core it downloaded. Copied, not
# linked: the client may run as another user, who cannot read the cache in
# this user's home. Without geoip.dat beside it the client leaves the
# "geoip:private" rule out, which would send the probe page on 127.0.0.1
# past the servers: here the probes must go through them, so that a
# stopped server is noticed.
core_dir="$("$root/scripts/build-core.sh" | tail -1)/linux"
user_dir="$work/user"
mkdir -p "$user_dir/Nerio"
cp "$core_dir/xray" "$user_dir/Nerio/"
chmod 755 "$user_dir/Nerio/xray"

# Chromium does not run as root with its sandbox on, and the client does
# not switch it off: as root the client runs as an unprivileged user.
client_env=(
  "LOCALAPPDATA=$user_dir"
  "NERIO_SETTINGS=$work/service/settings.json"
  # Adapter (TUN) mode would take the whole machine; the client uses the
  # system proxy.
  "NERIO_NO_TUN=1"
  # The core trusts the xhttp server's test certificate (Go reads this).
  "SSL_CERT_FILE=$(fact coreCa)"
  "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
  "LANG=${LANG:-C.UTF-8}"
)
[ -n "${DISPLAY:-}" ] && client_env+=("DISPLAY=$DISPLAY")
[ -n "${WAYLAND_DISPLAY:-}" ] && client_env+=("WAYLAND_DISPLAY=$WAYLAND_DISPLAY" "XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-}")
if [ "$(id -u)" -eq 0 ]; then
  demo_user=nerio-demo
  id -u "$demo_user" >/dev/null 2>&1 || useradd --create-home --shell /usr/sbin/nologin "$demo_user"
  chown -R "$demo_user" "$user_dir"
  demo_home="$(getent passwd "$demo_user" | cut -d: -f6)"
  # An X display of root's own needs its permission for that user.
  if [ -n "${DISPLAY:-}" ] && command -v xhost >/dev/null; then
    xhost "+SI:localuser:$demo_user" >/dev/null 2>&1 || true
  fi
  runner=(runuser -u "$demo_user" -- env -i "HOME=$demo_home" "${client_env[@]}")
else
  runner=(env "${client_env[@]}")
fi

# The launcher, as a user starts it: it becomes the engine, which opens the
# window in Chromium's application mode.
setsid "${runner[@]}" "$nerio" "$@" &
client_pid=$!
for _ in $(seq 200); do
  port="$(cat "$user_dir/Nerio/port" 2>/dev/null || true)"
  [ -n "$port" ] && break
  kill -0 "$client_pid" 2>/dev/null || { echo "demo: the client ended at start" >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "demo: the client did not start in time" >&2; exit 1; }

cat <<EOF

  Nerio runs against local stand-ins for the service.
  Window:  http://127.0.0.1:$port/
EOF
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "           (no display here: open that address in a browser on this machine)"
fi
cat <<EOF
  Sign in: $(fact login), then the one-time code $(fact code)
           (or "Войти по ключу доступа" with the key $(fact key))
  Then press the moon to connect; traffic goes through the Xray core to
  one of two VLESS servers: Reality at $(fact reality), xhttp over TLS at
  $(fact xhttp). To watch the client move to the other one, freeze the
  server in use (the page names it):
      kill -STOP $(fact realityPid)    (Reality)      kill -CONT … brings it back
      kill -STOP $(fact xhttpPid)    (xhttp)
  Ctrl-C stops everything.

EOF
wait "$client_pid" || true
echo "demo: the client has quit"
