#!/usr/bin/env bash
# Builds the Xray proxy core from its Go module (github.com/xtls/xray-core,
# the release named in scripts/core-version) for Linux (xray) and Windows
# (xray.exe), amd64, and lays our own geoip.dat and geosite.dat beside
# each, made by tools/geodata/ from its lists and Debian's country
# databases.
#
# The core comes through the Go module proxy with every module's checksum
# verified (the core's own against the checksum database, the rest against
# the go.sum it carries); none of its source is kept here. The
# result goes into a cache folder outside the work tree and is reused while
# the version, Go, this script, the data generator with its lists and the
# country databases stay the same. Prints that folder (linux/, windows/)
# as the last line of standard output; progress goes to standard error.
#
#   NERIO_CORE_CACHE  the cache folder (default ~/.cache/nerio/core)
#   GO                the go command (default: go on PATH, else /usr/local/go/bin/go)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
geodata="$root/tools/geodata"
cache="${NERIO_CORE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/nerio/core}"
module=github.com/xtls/xray-core
country_dbs=(/usr/share/GeoIP/GeoIP.dat /usr/share/GeoIP/GeoIPv6.dat)

say() { echo "build-core: $*" >&2; }
die() { say "$*"; exit 1; }

version="$(tr -d '[:space:]' <"$here/core-version")"
[[ "$version" =~ ^v[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  die "scripts/core-version holds \"$version\", not a module version such as v1.260327.0"

go="${GO:-$(command -v go || echo /usr/local/go/bin/go)}"
[ -x "$go" ] || die "no go command at $go (set GO)"
# The key names this Go; it must not switch to a toolchain it downloads.
export GOTOOLCHAIN=local
# Our own flags replace any from the environment or go env: go.sum is
# used as it stands, and the module cache has no version control to stamp.
export GOFLAGS="-mod=readonly -buildvcs=false"
export GOWORK=off CGO_ENABLED=0 GOARCH=amd64

# Every module must be checked against the checksum database; refuse the
# settings that would let one through unchecked.
[ "$("$go" env GOSUMDB)" != off ] || die "GOSUMDB is off; the core's modules must be checked, unset it"
for v in GOPRIVATE GONOSUMDB; do
  [ -z "$("$go" env "$v")" ] ||
    die "$v is set ($("$go" env "$v")): it would skip the checksum database; unset it (the core's modules are public)"
done

for db in "${country_dbs[@]}"; do
  [ -r "$db" ] || die "no $db (run scripts/install-deps.sh)"
done
geoip_version="$(pkg-config --modversion geoip 2>/dev/null)" || die "no libgeoip-dev (run scripts/install-deps.sh)"

# What the result depends on, besides this script and the generator's
# files: the release, Go, the compiler and library the generator is built
# with, and the databases' contents.
inputs="$module@$version
$("$go" version)
$(g++ --version | sed -n 1p)
libgeoip $geoip_version
$(sha256sum "${country_dbs[@]}")"
key="$( (echo "$inputs"; cat "$0"; find "$geodata" -maxdepth 1 -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.txt' \) |
  LC_ALL=C sort | while read -r f; do echo "== ${f##*/}"; cat "$f"; done) | sha256sum | cut -c1-16)"
out="$cache/$key"

# Two runs at once (two test runs, say) would build into the same folder.
mkdir -p "$(dirname "$cache")"
exec 9>"$cache.lock"
flock 9

if [ -f "$out/.complete" ]; then
  say "reusing $out"
  echo "$out"
  exit 0
fi

say "building $module@$version with $("$go" env GOVERSION) into $out"
mkdir -p "$cache"
# Builds of other keys are of no further use.
find "$cache" -mindepth 1 -maxdepth 1 ! -name "$key" -exec rm -rf {} +
rm -rf "$out"
mkdir -p "$out/linux" "$out/windows"
work="$(mktemp -d "${TMPDIR:-/tmp}/nerio-core.XXXXXX")"
# Go's own scratch folder, which a stopped compiler leaves behind, goes too.
export GOTMPDIR="$work"
child=""
# A build that stops half-way leaves no folder that looks usable, and no
# compiler behind it still writing into one.
leave() {
  if [ -n "$child" ]; then
    kill "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  rm -rf "$work"
  [ -f "$out/.complete" ] || rm -rf "$out"
}
trap leave EXIT
# The compiler runs in the background (so that it can be stopped), where
# it does not hear Ctrl-C; these make the script hear it and stop it.
trap 'exit 130' INT
trap 'exit 143' TERM

# Outside any module, `go mod download` checks the core's own archive
# against the checksum database; its go.sum then vouches for the rest.
src="$(cd "$work" && "$go" mod download -json "$module@$version" | sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')"
[ -n "$src" ] && [ -f "$src/main/main.go" ] || die "the module's download gave no source folder"

build() {  # GOOS, output file
  local t0=$SECONDS
  # The release builds' own flags: no paths of this machine, no symbols,
  # no build id, so the same inputs give the same file.
  (cd "$src" && GOOS="$1" exec "$go" build -trimpath -ldflags "-s -w -buildid=" -o "$2" ./main) &
  child=$!
  wait "$child"
  child=""
  say "$1 build: $((SECONDS - t0)) s, $(stat -c %s "$2") bytes"
}
build linux "$out/linux/xray"
build windows "$out/windows/xray.exe"

g++ -std=c++20 -O2 -Wall -Wextra -o "$work/geodata" "$geodata"/*.cpp -lGeoIP
"$work/geodata" geoip --db "${country_dbs[0]}" --db6 "${country_dbs[1]}" "$geodata/geoip.txt" "$out/linux/geoip.dat"
"$work/geodata" geosite "$geodata/geosite.txt" "$out/linux/geosite.dat"
cp "$out/linux/geoip.dat" "$out/linux/geosite.dat" "$out/windows/"

say "$("$out/linux/xray" version | sed -n 1p)"
echo "$inputs" >"$out/.inputs"
touch "$out/.complete"
echo "$out"
