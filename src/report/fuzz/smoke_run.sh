#!/usr/bin/env bash
# Builds the fuzz targets with clang into a build folder of their own and runs each briefly.
# Usage: smoke_run.sh <fuzz source folder> <build folder>
set -euo pipefail
src=$1
build=$2
if ! command -v clang++ >/dev/null; then
  echo "clang++ not found; fuzz smoke run skipped"
  exit 77
fi
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" >/dev/null
for target in codec_readers_fuzz answer_fuzz escape_fuzz gzip_fuzz upload_frame_fuzz; do
  corpus="$build/corpus/$target"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  echo "== $target"
  "$build/$target" "$corpus" -runs=40000 -max_total_time=8 -timeout=5 -rss_limit_mb=1024 \
    -malloc_limit_mb=256 -max_len=4096 -seed=1 -print_final_stats=1 2>&1 | tail -n 12
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "$target failed"; exit 1; }
done
