#!/usr/bin/env bash
# Proves the core's data files and the core built by scripts/build-core.sh
# right, with the real core as the judge:
#
#   1. the generator writes the core's wire format byte for byte, joins
#      blocks that touch, and refuses bad input with a clear message and a
#      non-zero status, leaving its output file as it was;
#   2. the core accepts routing rules naming every code of the files
#      (`xray run -test`) and refuses a code they lack;
#   3. a running core routes by them: a SOCKS request for an address or a
#      name reaches the listener of the rule that should carry it, and one
#      that no rule names is dropped;
#   4. the Windows core starts under Wine and does 2 and 3 as well
#      (skipped, saying so, where there is no Wine or MinGW).
#
#   tools/geodata/check.sh CORE_DIR    (the folder build-core.sh prints)
#
# Ends with "check: all passed" and status 0, or names each failure and
# exits 1.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
core="${1:?usage: $0 CORE_DIR (the folder scripts/build-core.sh prints)}"
core="$(cd "$core" && pwd)"
for f in linux/xray linux/geoip.dat linux/geosite.dat windows/xray.exe windows/geoip.dat windows/geosite.dat; do
  [ -f "$core/$f" ] || { echo "check: $core has no $f" >&2; exit 1; }
done

tmp="$(mktemp -d "${TMPDIR:-/tmp}/nerio-geocheck.XXXXXX")"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -z "${WINEPREFIX:-}" ] || wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
pass() { echo "ok    $*"; }
fail() { echo "FAIL  $*"; failures=$((failures + 1)); }

g++ -std=c++20 -O2 -Wall -Wextra -o "$tmp/geodata" "$here"/*.cpp -lGeoIP

# --- 1. The generator --------------------------------------------------

# Bytes worked out by hand from the core's messages. 10.0.0.0/9 and
# 10.128.0.0/9 must come out as one /8; ::1/128 has a prefix of two varint
# bytes (80 01); type Plain (0) is left out, as proto3 leaves out zeros.
golden() {  # kind, list text, expected hex
  printf '%b' "$2" >"$tmp/golden.txt"
  local got
  if ! "$tmp/geodata" "$1" "$tmp/golden.txt" "$tmp/golden.dat" 2>"$tmp/golden.err"; then
    fail "$1 list \"$2\": $(cat "$tmp/golden.err")"
    return
  fi
  got="$(od -An -v -tx1 "$tmp/golden.dat" | tr -d ' \n')"
  if [ "$got" = "$3" ]; then pass "$1 bytes for \"$2\""; else fail "$1 bytes for \"$2\": got $got, want $3"; fi
}
golden geoip '[a]\n10.128.0.0/9\n10.0.0.0/9\n' 0a0d0a014112080a040a0000001008
golden geoip '[a]\n::1/128\n' 0a1a0a014112150a1000000000000000000000000000000001108001
golden geosite '[b]\nfull:a.b\nkeyword:ab\nc\n' 0a190a0142120708031203612e6212041202616212050802120163

# Bad input: each row is the command's kind, extra arguments, the list's
# text and a part of the message that must explain the refusal.
echo "not a list" >"$tmp/not-a-db.dat"
while IFS='|' read -r kind args text want; do
  [ -n "$kind" ] || continue
  printf '%b' "$text" >"$tmp/bad.txt"
  echo "earlier output" >"$tmp/out.dat"
  # shellcheck disable=SC2086  # args are words by design
  if "$tmp/geodata" "$kind" $args "$tmp/bad.txt" "$tmp/out.dat" 2>"$tmp/err"; then
    fail "$kind accepted \"$text\""
  elif ! grep -qF -- "$want" "$tmp/err"; then
    fail "$kind refused \"$text\" without saying \"$want\": $(cat "$tmp/err")"
  elif [ "$(cat "$tmp/out.dat")" != "earlier output" ] || ls "$tmp"/out.dat.* >/dev/null 2>&1; then
    fail "$kind refused \"$text\" but touched its output"
  else
    pass "$kind refuses \"$text\": $(cut -c1-90 "$tmp/err")"
  fi
done <<EOF
geoip||10.0.0.0/8\n|comes before the first [code] line
geoip||[a]\n10.1.0.0/8\n|address bits set past its prefix length
geoip||[a]\n10.0.0.0\n|has no prefix length
geoip||[a]\n10.0.0.0/33\n|not a prefix length from 0 to 32
geoip||[a]\n300.1.2.0/24\n|not an IPv4 or IPv6 address
geoip||[a]\n10.0.0.0/8 10.0.0.0/8\n|one entry a line
geoip||[a b]\n10.0.0.0/8\n|not a section line
geoip||[a]\n[b]\n10.0.0.0/8\n|section [A] has no entries
geoip||[a]\n10.0.0.0/8\n[A]\n11.0.0.0/8\n|section [A] is given twice
geoip||[a]\n10.0.0.0/8\n10.0.0.0/8\n|is given twice in [A]
geoip||[a]\ncountry:ZZ\n|libgeoip knows no country code "ZZ"
geoip|--db $tmp/missing.dat|[a]\ncountry:RU\n|cannot read the GeoIP database $tmp/missing.dat
geoip|--db $tmp/not-a-db.dat|[a]\ncountry:RU\n|$tmp/not-a-db.dat is not
geoip|--db /usr/share/GeoIP/GeoIPv6.dat|[a]\ncountry:RU\n|is not an IPv4 country database
geosite||[s]\nYandex.ru\n|lower-case letters
geosite||[s]\nyandex..ru\n|labels of 1 to 63 characters
geosite||[s]\nregexp:\n|has nothing after its prefix
geosite||[s]\nkeyword:a_b\n|is not a part of a host name
geosite||\n# nothing\n|no [code] section
EOF
if "$tmp/geodata" geoip "$tmp/no-such-list.txt" "$tmp/out.dat" 2>"$tmp/err" || ! grep -q "cannot read" "$tmp/err"; then
  fail "a missing list is not refused clearly: $(cat "$tmp/err")"
else
  pass "a missing list is refused: $(cat "$tmp/err")"
fi

# --- 2. The core checks a document -------------------------------------

# A document with a SOCKS inbound, one redirecting direct outbound per
# code (each to its own loopback listener, so the answer names the rule
# that carried a request and nothing leaves the machine) and a blackhole
# for the rest. $1: the SOCKS address, $2: "name port" lines of the
# listeners, $3: the rules' codes, to be replaced for the refusal cases.
document() {
  local socks_host="${1%:*}" socks_port="${1##*:}"
  local -A port
  while read -r name p; do port[$name]=$p; done <<<"$2"
  cat <<JSON
{
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "socks", "listen": "$socks_host", "port": $socks_port, "protocol": "socks",
                "settings": {"udp": false}}],
  "outbounds": [
    {"tag": "block", "protocol": "blackhole"},
    {"tag": "ru", "protocol": "freedom", "settings": {"redirect": "127.0.0.1:${port[ru]}"}},
    {"tag": "private", "protocol": "freedom", "settings": {"redirect": "127.0.0.1:${port[private]}"}},
    {"tag": "site-ru", "protocol": "freedom", "settings": {"redirect": "127.0.0.1:${port[site-ru]}"}},
    {"tag": "site-private", "protocol": "freedom", "settings": {"redirect": "127.0.0.1:${port[site-private]}"}}
  ],
  "routing": {"rules": [
    {"domain": ["${3:-geosite:private}"], "outboundTag": "site-private"},
    {"domain": ["${4:-geosite:category-ru}"], "outboundTag": "site-ru"},
    {"ip": ["${5:-geoip:private}"], "outboundTag": "private"},
    {"ip": ["${6:-geoip:ru}"], "outboundTag": "ru"},
    {"network": "tcp,udp", "outboundTag": "block"}
  ]}
}
JSON
}

# Free loopback ports, and listeners that answer any request with their
# own name: the rule's name. Python's standard library is on every machine
# the tests run on.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
python3 -u -c '
import http.server, socketserver, threading, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = self.server.name.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
for name in sys.argv[1:]:
    s = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
    s.name = name
    print(name, s.server_address[1])
    threading.Thread(target=s.serve_forever, daemon=True).start()
sys.stdout.flush()
threading.Event().wait()
' ru private site-ru site-private >"$tmp/listeners" &
pids+=("$!")
for _ in $(seq 100); do [ "$(grep -c . "$tmp/listeners" 2>/dev/null)" = 4 ] && break; sleep 0.05; done
[ "$(grep -c . "$tmp/listeners")" = 4 ] || { echo "check: the listeners did not start" >&2; exit 1; }
listeners="$(cat "$tmp/listeners")"

# `xray run -test` on documents naming the codes: each row gives the four
# codes of the rules and "ok", or the part of the core's message that must
# explain its refusal.
check_documents() {  # label, asset folder (as the core sees it), document path (as the core sees it), command...
  local label="$1" assets="$2" doc="$3"
  shift 3
  local dir="$tmp/docs-$label"
  mkdir -p "$dir"
  while IFS='|' read -r case codes want; do
    [ -n "$case" ] || continue
    # shellcheck disable=SC2086  # the codes are four words by design
    document 127.0.0.1:1 "$listeners" $codes >"$dir/$case.json"
    local status=0
    env XRAY_LOCATION_ASSET="$assets" "$@" run -test -c "$doc/$case.json" >"$dir/$case.out" 2>&1 || status=$?
    if [ "$want" = ok ]; then
      if [ "$status" = 0 ] && grep -q "Configuration OK" "$dir/$case.out"; then
        pass "$label: the core accepts $codes"
      else
        fail "$label: the core refused $codes: $(tail -1 "$dir/$case.out")"
      fi
    elif [ "$status" != 0 ] && grep -qF "$want" "$dir/$case.out"; then
      pass "$label: the core refuses $case: $want"
    else
      fail "$label: the core did not refuse $case with \"$want\" (status $status): $(tail -1 "$dir/$case.out")"
    fi
  done <<'EOF'
all|geosite:private geosite:category-ru geoip:private geoip:ru|ok
upper|geosite:PRIVATE geosite:Category-Ru geoip:PRIVATE geoip:Ru|ok
absent-ip|geosite:private geosite:category-ru geoip:private geoip:zz|code not found in geoip.dat: ZZ
absent-site|geosite:zz geosite:category-ru geoip:private geoip:ru|code not found in geosite.dat: ZZ
EOF
}

# --- 3. A running core routes by the files -----------------------------

# Addresses where an error in walking the database or in cutting ranges
# into blocks would show: the first and last address of some of RU's
# ranges and the addresses just past them, and a fixed sample from inside
# RU's blocks and from the whole IPv4 space. The generator's text view
# only proposes them; what each must be comes from libgeoip's own lookup
# tool, and the core is the judge.
"$tmp/geodata" geoip --text "$here/geoip.txt" "$tmp/geoip-text" 2>/dev/null
probes="$(python3 - "$tmp/geoip-text" <<'PY'
import ipaddress, random, sys
blocks = {}
for line in open(sys.argv[1]):
    code, net = line.split()
    blocks.setdefault(code, []).append(ipaddress.ip_network(net))
private = blocks.get("PRIVATE", [])
ru = blocks.get("RU", [])
def show(family, value):
    a = (ipaddress.IPv4Address if family == 4 else ipaddress.IPv6Address)(value)
    if not any(p.version == family and a in p for p in private):
        print(a)
for family in (4, 6):
    ranges = []  # RU's blocks joined where they touch
    for n in sorted(n for n in ru if n.version == family):
        first, last = int(n.network_address), int(n.broadcast_address)
        if ranges and first == ranges[-1][1] + 1:
            ranges[-1][1] = last
        else:
            ranges.append([first, last])
    for first, last in ranges[:1] + ranges[len(ranges) // 2:][:1] + ranges[-1:]:
        for value in (first - 1, first, last, last + 1):
            if 0 <= value < 2 ** (32 if family == 4 else 128):
                show(family, value)
pick = random.Random(26327)
for n in pick.sample(ru, min(10, len(ru))):
    show(n.version, int(n.network_address) + pick.randrange(n.num_addresses))
for _ in range(10):
    show(4, pick.randrange(2 ** 32))
PY
)" || fail "no probes from the generator's text view of geoip.txt"
oracle() {  # address -> "ru" when the country database gives it to RU, else "blocked"
  local tool=geoiplookup db=/usr/share/GeoIP/GeoIP.dat
  [[ "$1" == *:* ]] && tool=geoiplookup6 db=/usr/share/GeoIP/GeoIPv6.dat
  if "$tool" -f "$db" "$1" | grep -q ": RU,"; then echo ru; else echo blocked; fi
}
probe_cases="$(while read -r a; do [ -z "$a" ] || echo "$a ip $(oracle "$a")"; done <<<"$probes")"

# target, the way it is sent (ip: the client sends the address; name: the
# core gets the name), and the listener that must answer or "blocked".
cases="77.88.8.8 ip ru
2a02:6b8::feed:0ff ip ru
8.8.8.8 ip blocked
1.1.1.1 ip blocked
2001:4860:4860::8888 ip blocked
10.1.2.3 ip private
172.31.255.255 ip private
192.168.0.1 ip private
100.64.0.1 ip private
fd00::1 ip private
fe80::1 ip private
yandex.ru name site-ru
mail.yandex.ru name site-ru
some.shop.su name site-ru
xn--80aswg.xn--p1ai name site-ru
vk.com name site-ru
cdn.userapi.com name site-ru
printer.lan name site-private
nas name site-private
localhost name site-private
router.home.arpa name site-private
1.168.192.in-addr.arpa name site-private
example.com name blocked
yandex.ru.example.com name blocked
notvk.com name blocked
ru.example.org name blocked
$probe_cases"

route_all() {  # label, SOCKS port, log file, command that runs the core...
  local label="$1" socks="$2" log="$3"
  shift 3
  "$@" >"$log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  local up=0
  for _ in $(seq 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$socks") 2>/dev/null; then up=1; break; fi
    sleep 0.1
  done
  if [ "$up" = 0 ]; then
    fail "$label: the core did not open its SOCKS port $socks: $(tail -3 "$log")"
    kill "$pid" 2>/dev/null || true
    return
  fi
  local target how want got url
  while read -r target how want; do
    url="http://$target/"
    [[ "$target" == *:* ]] && url="http://[$target]/"
    local socks_flag=--socks5
    [ "$how" = name ] && socks_flag=--socks5-hostname
    got="$(curl -s --max-time 5 "$socks_flag" "127.0.0.1:$socks" "$url" 2>/dev/null || true)"
    [ -n "$got" ] || got=blocked
    if [ "$got" = "$want" ]; then pass "$label: $target ($how) -> $got"; else fail "$label: $target ($how) -> $got, want $want"; fi
  done <<<"$cases"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

socks="$(free_port)"
document "127.0.0.1:$socks" "$listeners" >"$tmp/linux.json"
check_documents linux "$core/linux" "$tmp/docs-linux" "$core/linux/xray"
route_all linux "$socks" "$tmp/linux.log" \
  env XRAY_LOCATION_ASSET="$core/linux" "$core/linux/xray" run -c "$tmp/linux.json"

# --- 4. The Windows core under Wine ------------------------------------

if command -v wine >/dev/null && command -v x86_64-w64-mingw32-gcc >/dev/null; then
  export WINEPREFIX="$tmp/wineprefix" WINEDEBUG=-all
  "$root/tests/windows/wine-prefix.sh" >/dev/null
  want_version="$("$core/linux/xray" version | sed -n 1p | sed 's/ (go.*//')"
  wine_version() { wine "$core/windows/xray.exe" version 2>"$tmp/wine-version.err" | tr -d '\r' | sed -n 1p || true; }
  # The prefix script gives Go programs the bcryptprimitives.dll that
  # Debian's Wine lacks.
  version="$(wine_version)"
  if [[ "$version" == "$want_version"*windows/amd64* ]]; then
    pass "wine: xray.exe version: $version"
  else
    fail "wine: xray.exe version printed \"$version\", want \"$want_version ... windows/amd64\": $(head -3 "$tmp/wine-version.err")"
  fi
  assets="$(winepath -w "$core/windows")"
  check_documents wine "$assets" "$(winepath -w "$tmp/docs-wine")" wine "$core/windows/xray.exe"
  socks="$(free_port)"
  document "127.0.0.1:$socks" "$listeners" >"$tmp/wine.json"
  route_all wine "$socks" "$tmp/wine.log" \
    env XRAY_LOCATION_ASSET="$assets" wine "$core/windows/xray.exe" run -c "$(winepath -w "$tmp/wine.json")"
else
  echo "skip  wine: no wine or MinGW here (scripts/install-deps.sh installs both)"
fi

if [ "$failures" -ne 0 ]; then
  echo "check: $failures failed"
  exit 1
fi
echo "check: all passed"
