#!/usr/bin/env bash
# Builds the image fuzz target with clang into a build folder of its own and runs it briefly,
# starting from the skin's own images.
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
corpus="$build/corpus"
rm -rf "$corpus"
mkdir -p "$corpus"
printf '\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x10\x08\x06\0\0\0' >"$corpus/png_header"
printf 'BM' >"$corpus/bmp"
printf 'GIF89a\x10\0\x10\0' >"$corpus/gif"
printf '\xff\xd8\xff\xc0\0\x11\x08\0\x10\0\x10' >"$corpus/jpeg"
printf '\0\0\1\0\1\0\x10\x10\0\0\1\0\x20\0' >"$corpus/ico"
"$build/image_fuzz" "$corpus" -runs=40000 -max_total_time=10 -timeout=5 -rss_limit_mb=1024 \
  -malloc_limit_mb=256 -max_len=4096 -seed=1 -print_final_stats=1 2>&1 | tail -n 12
[ "${PIPESTATUS[0]}" -eq 0 ] || { echo "image_fuzz failed"; exit 1; }
