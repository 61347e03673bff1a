#!/usr/bin/env bash
# Runs libFuzzer targets each for a bounded number of inputs and seconds, from its seeds, in a work
# folder of the test's own, with the target's own options (<options folder>/<target>, after the
# common ones, which they override). A target without seeds, or whose seed folder is empty, fails the run.
# Usage: fuzz_smoke.sh <work folder> <seconds> <options folder> <program>=<seed folder>...
set -euo pipefail
work=$1
seconds=$2
options=$3
shift 3
for spec in "$@"; do
  binary=${spec%%=*}
  target=$(basename "$binary")
  corpus="$work/corpus/$target"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  seeds=${spec#*=}
  if [ "$spec" = "$binary" ] || [ -z "$(ls -A "$seeds" 2>/dev/null)" ]; then
    echo "$target has no seeds"
    exit 1
  fi
  cp -r "$seeds/." "$corpus/"
  echo "== $target"
  # The plain scheduler (as scripts/fuzz runs them): the entropic one weighs every edge an input runs
  # again for each input, and with the layer's code under coverage that took nine tenths of the time.
  read -ra own <"$options/$target" || own=()
  "$binary" "$corpus" -runs=40000 -max_total_time="$seconds" -timeout=5 -rss_limit_mb=1024 \
    -malloc_limit_mb=256 -max_len=4096 -entropic=0 -seed=1 -print_final_stats=1 "${own[@]}" 2>&1 | tail -n 12
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "$target failed"; exit 1; }
done
