#!/usr/bin/env bash
# Builds the client and starts it the way a user does (the launcher).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNERIO_TESTS=OFF -DNERIO_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target nerio
exec build/src/nerio "$@"
