#!/usr/bin/env bash
# Builds the configuration's fuzz target with clang in a build folder of its own and runs it for a
# bounded number of inputs.
# Usage: config_fuzz_smoke.sh <source root> <build folder>
set -euo pipefail
src=$1
build=$2
if ! command -v clang++ >/dev/null; then
  echo "clang++ not found; fuzz smoke run skipped"
  exit 77
fi
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUN_FUZZ=ON -DKESTRUN_WERROR=OFF >/dev/null
cmake --build "$build" --target app_config_fuzz >/dev/null
corpus="$build/corpus/app_config_fuzz"
rm -rf "$corpus"
mkdir -p "$corpus"
"$build/src/app/app_config_fuzz" "$corpus" -runs=20000 -max_total_time=8 -timeout=5 -rss_limit_mb=1024 \
  -malloc_limit_mb=256 -max_len=4096 -seed=1 -print_final_stats=1 2>&1 | tail -n 8
[ "${PIPESTATUS[0]}" -eq 0 ] || { echo "app_config_fuzz failed"; exit 1; }
