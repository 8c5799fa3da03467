#!/usr/bin/env bash
# Builds the client and starts it the way a user does (the launcher).
#
# While the service cannot be reached from this machine (its host names
# are placeholders until the service hands over its own), the client is
# started against local stand-ins for the service instead
# (tools/demo/demo.sh), which prints what to type to sign in. A settings
# file named by NERIO_SETTINGS is taken as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The stand-ins are built from the test doubles, so the tests stay on.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DNERIO_TESTS=ON >/dev/null
cmake --build build -j "$(nproc)" --target nerio demo_service
if [ -z "${NERIO_SETTINGS:-}" ] && ! build/tools/demo/demo_service --reachable; then
  echo "run: the service cannot be reached from here; starting the client against local stand-ins"
  exec tools/demo/demo.sh "$@"
fi
exec build/src/nerio "$@"
