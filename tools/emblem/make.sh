#!/usr/bin/env bash
# Redraws the two emblem pictures and rebuilds the page that inlines them.
#   tools/emblem/make.sh          pictures and page
#   tools/emblem/make.sh --page   the page only (after editing index.in.html)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
page="$here/../../src/page"
if [ "${1:-}" != "--page" ]; then
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  g++ -std=c++20 -O2 -Wall -Wextra -pthread "$here/emblem.cpp" -o "$tmp/emblem" -lz
  "$tmp/emblem" "$page/emblem-off.png" "$page/emblem-on.png"
fi
python3 "$here/inline.py"
ls -l "$page/emblem-off.png" "$page/emblem-on.png" "$page/index.html"
