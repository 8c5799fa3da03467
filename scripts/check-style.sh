#!/usr/bin/env bash
# Checks the names of the engine's sources against STYLE.md with
# clang-tidy's identifier-naming check (.clang-tidy). Usage:
#   scripts/check-style.sh [BUILD_DIR]
# BUILD_DIR (default build-style) is configured here with the compile
# commands and without precompiled headers, which clang-tidy cannot read.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-style}"
cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DNERIO_TESTS=OFF -DNERIO_BENCH=OFF >/dev/null
# Generated sources the engine includes.
cmake --build "$dir" --target nerio_engine -- -n >/dev/null 2>&1 || true
run-clang-tidy-14 -p "$dir" -quiet -j "$(nproc)" "$PWD/src/" 2>&1 | grep -E "error:|warning:" && exit 1
echo "style: every name follows STYLE.md"
