#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a set time each, starting from the
# committed corpus (new inputs go to a scratch corpus in the build tree, so the
# repository stays clean), and prints executions per target. A crash or a
# failed property stops with the reproducer's path.
#   fuzz/run.sh <fuzz build dir> <seconds per target>
set -euo pipefail
build=${1:?fuzz build dir}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work="$build/fuzz-work"
mkdir -p "$work"

printf '%-22s %10s %10s %8s\n' target execs exec/s corpus
status=0
for src in "$here"/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  bin="$build/fuzz/$name"
  seeds="$here/corpus/${name%_fuzz}"
  scratch="$work/$name/corpus"
  mkdir -p "$scratch" "$work/$name/crashes"
  dict=()
  [[ -f "$here/dict/${name%_fuzz}.dict" ]] && dict=(-dict="$here/dict/${name%_fuzz}.dict")
  log="$work/$name/log"
  if ! "$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$work/$name/crashes/" "${dict[@]}" "$scratch" "$seeds" >"$log" 2>&1; then
    status=1
    echo "$name: FAILED — see $log; reproducers in $work/$name/crashes/" >&2
    grep -m5 -E 'ERROR|property failed|SUMMARY' "$log" >&2 || true
    continue
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  units=$(find "$scratch" "$seeds" -type f | wc -l)
  printf '%-22s %10s %10s %8s\n' "${name%_fuzz}" "$execs" "$rate" "$units"
done
exit $status
