#!/usr/bin/env bash
# Checks the names of the engine's sources against STYLE.md with
# clang-tidy's identifier-naming check (.clang-tidy). Usage:
#   scripts/check-style.sh [BUILD_DIR]
# BUILD_DIR (default build-style) is configured here with the compile
# commands and without precompiled headers, which clang-tidy cannot read.
# The verdict is clang-tidy's own exit status; its findings are printed
# once each, however many sources include the header they are in.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-style}"

# Debian's unversioned clang-tidy package names the tools without a
# version; a machine with only a versioned one uses the newest it has.
pick() {
  local name="$1" found
  if command -v "$name" >/dev/null 2>&1; then command -v "$name"; return; fi
  found="$(compgen -c "$name-" | grep -E "^$name-[0-9]+$" | sort -V | tail -1 || true)"
  [ -n "$found" ] && command -v "$found"
}
tidy="$(pick clang-tidy)" || { echo "style: clang-tidy is not installed (scripts/install-deps.sh)" >&2; exit 2; }
run_tidy="$(pick run-clang-tidy)" || { echo "style: run-clang-tidy is not installed" >&2; exit 2; }

cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DNERIO_TESTS=OFF -DNERIO_BENCH=OFF >/dev/null
# The generated source the engine includes.
cmake --build "$dir" --target src/generated/unicode_lower_table.inc >/dev/null

out="$dir/style.log"
status=0
"$run_tidy" -clang-tidy-binary "$tidy" -p "$dir" -quiet -j "$(nproc)" "$PWD/src/" >"$out" 2>&1 || status=$?

# The Windows half of the platform layer, which no Linux build compiles:
# clang reads it for the MinGW target with MinGW's own C++ library, and
# finds the libraries' headers (JSON) among the host's, after the target's.
mingw="x86_64-w64-mingw32-g++-posix"
if command -v "$mingw" >/dev/null 2>&1; then
  mkdir -p "$dir/windows"
  echo | "$mingw" -xc++ -E -Wp,-v - 2>&1 | sed -n '/search starts here:/,/End of search list/p' | grep '^ .*/c++' |
    python3 -c '
import glob, json, sys
root, out = sys.argv[1], sys.argv[2]
cxx = [d.strip() for d in sys.stdin if d.strip()]
flags = ["clang++", "--target=x86_64-w64-mingw32", "-std=c++20", "-DNDEBUG", "-DWIN32_LEAN_AND_MEAN", "-DNOMINMAX",
         "-D_WIN32_WINNT=0x0A00", "-DWINVER=0x0A00"]
for d in cxx:
    flags += ["-isystem", d]
flags += ["-I" + root + "/src", "-I" + root + "/src/platform/windows", "-idirafter", "/usr/include"]
files = sorted(glob.glob(root + "/src/platform/windows/*.cpp"))
json.dump([{"directory": root, "file": f, "arguments": flags + ["-c", f]} for f in files], open(out, "w"), indent=1)
' "$PWD" "$dir/windows/compile_commands.json"
  "$run_tidy" -clang-tidy-binary "$tidy" -p "$dir/windows" -quiet -j "$(nproc)" "$PWD/src/platform/windows/" \
    >>"$out" 2>&1 || status=$?
else
  echo "style: $mingw is not installed; the Windows half of the platform layer is not checked" >&2
fi
if [ "$status" -ne 0 ]; then
  # Findings without colours, each once; the whole log stays in $out.
  sed 's/\x1b\[[0-9;]*m//g' "$out" | grep -E "(error|warning):" | sed "s|$PWD/||" | sort -u >&2 ||
    tail -20 "$out" >&2
  echo "style: names that break STYLE.md (or clang-tidy failed; the log is $out)" >&2
  exit 1
fi
# The engine's few doors for tests (…ForTesting) are never used by the
# product itself: only their own declarations and definitions name them.
if grep -rnE "[A-Za-z]+ForTesting\(" src/ | grep -vE "^src/engine/app\.(h|cpp):"; then
  echo "style: the product calls a method meant for tests only (above)" >&2
  exit 1
fi
echo "style: every name follows STYLE.md"
