#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) in build-fuzz and runs
# each for a while, starting from a copy of its seed corpus so that the
# repository's corpus stays as it is.
#
#   scripts/fuzz.sh [-t SECONDS] [-w WORKDIR] [TARGET ...]
#
# TARGET is a name of tests/fuzz/NAME_fuzz.cpp (vless, subscription, …);
# none means every target, one after another. -t is the time per target
# (default 60 s); -w the work dir (default build-fuzz/work), which holds per
# target the grown corpus, the findings (crash-*, leak-*, timeout-*, oom-*)
# and the fuzzer's log. At the end one line per target: executions,
# coverage, features and findings. Exits 1 when anything was found.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
work=""
while getopts "t:w:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    w) work=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [-w WORKDIR] [TARGET ...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

build=build-fuzz
work=${work:-$build/work}
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for f in tests/fuzz/*_fuzz.cpp; do
    n=$(basename "$f" _fuzz.cpp)
    targets+=("$n")
  done
fi
for t in "${targets[@]}"; do
  [ -f "tests/fuzz/${t}_fuzz.cpp" ] || { echo "no fuzz target $t" >&2; exit 2; }
done

# Two runs of this script may share the build dir: the build is serialised.
mkdir -p "$build"
(
  flock 9
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DNERIO_SANITIZE=address,undefined \
    -DNERIO_FUZZ=ON -DNERIO_TESTS=ON -DNERIO_BENCH=OFF >/dev/null
  cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzzer}"
) 9>"$build/.build-lock"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

summary=()
found=0
for t in "${targets[@]}"; do
  dir="$work/$t"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/findings"
  cp tests/fuzz/corpus/"$t"/* "$dir/corpus/"
  echo "== $t: $seconds s"
  # libFuzzer ends with a non-zero status on a finding; the log tells.
  "$build/tests/fuzz/${t}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/findings/" "$dir/corpus" >"$dir/log" 2>&1 || true
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$dir/log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  files=$(ls "$dir/findings" | wc -l)
  reports=$(grep -cE '^==[0-9]+==ERROR|runtime error:|^SUMMARY: (Address|Undefined|Leak)' "$dir/log" || true)
  line="$t: execs ${execs:-?} (${rate:-?}/s), cov ${cov:-?}, ft ${ft:-?}, corpus $(ls "$dir/corpus" | wc -l), findings $files file(s), $reports sanitizer line(s)"
  if [ "$files" -gt 0 ] || [ "$reports" -gt 0 ] || [ -z "$execs" ]; then
    found=1
    line="$line  <- see $dir/log"
  fi
  summary+=("$line")
done

echo "== summary"
printf '%s\n' "${summary[@]}"
exit $found
