#!/usr/bin/env bash
# Redraws the two emblem pictures. The build assembles the page from them
# and the template (tools/emblem/inline.py), so a rebuild picks them up.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
page="$here/../../src/page"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++20 -O2 -Wall -Wextra -pthread "$here/emblem.cpp" -o "$tmp/emblem" -lz
"$tmp/emblem" "$page/emblem-off.png" "$page/emblem-on.png"
ls -l "$page/emblem-off.png" "$page/emblem-on.png"
