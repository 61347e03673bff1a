#!/usr/bin/env bash
# Builds libFuzzer targets with clang in a build folder of their own (the main build uses g++) and
# runs each for a bounded number of inputs and seconds.
# Usage: fuzz_smoke.sh <cmake source folder> <build folder> <seconds> <target>[=<seed folder>]...
set -euo pipefail
src=$1
build=$2
seconds=$3
shift 3
if ! command -v clang++ >/dev/null; then
  echo "clang++ not found; fuzz smoke run skipped"
  exit 77
fi
names=()
for spec in "$@"; do names+=("${spec%%=*}"); done
# -O1 with line tables only: a finding needs the lines of its stack, not a debugger's variables, and
# the tree (built anew by each run of the test command) compiles in about a fifth less CPU time than
# at -O2 with full debug information.
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=None "-DCMAKE_CXX_FLAGS=-O1 -gline-tables-only" -DKESTRUN_BENCHMARKS=OFF \
  -DKESTRUN_FUZZ=ON -DKESTRUN_WERROR=OFF >/dev/null
cmake --build "$build" --target "${names[@]}" >/dev/null
for spec in "$@"; do
  target=${spec%%=*}
  binary=$(find "$build" -type f -perm -u+x -name "$target" | head -n 1)
  [ -n "$binary" ] || { echo "$target was not built"; exit 1; }
  corpus="$build/corpus/$target"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  [ "$spec" = "$target" ] || cp -r "${spec#*=}/." "$corpus/"
  echo "== $target"
  "$binary" "$corpus" -runs=40000 -max_total_time="$seconds" -timeout=5 -rss_limit_mb=1024 \
    -malloc_limit_mb=256 -max_len=4096 -seed=1 -print_final_stats=1 2>&1 | tail -n 12
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "$target failed"; exit 1; }
done
