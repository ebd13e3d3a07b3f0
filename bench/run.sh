#!/usr/bin/env bash
# Whole-command timings as ratios against a baseline measured in the same run.
set -euo pipefail
BUILD=${1:-build}
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/scripts/lib/standin.sh"
BIN="$root/$BUILD/plim-tts"
STANDIN="$root/$BUILD/tools/speech-standin"

work=$(mktemp -d /tmp/plim-bench-XXXXXX)
standin_pid=""
cleanup() {
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

start_speech_standin "$STANDIN" "$work" bench
export HOME="$work/home"
mkdir -p "$HOME"

declare -a ROWS=()
# median seconds of a command, via hyperfine's JSON export
median() {
  local name=$1; shift
  hyperfine --warmup 3 --min-runs 30 -N --export-json "$work/$name.json" "$@" >/dev/null 2>&1
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["median"])' "$work/$name.json"
}
ratio_row() {
  local label=$1 cmd=$2 base=$3
  local a b
  a=$(median "a$RANDOM" "$cmd")
  b=$(median "b$RANDOM" "$base")
  ROWS+=("$(printf '%-34s %10.2f ms %10.2f ms %8.2fx' "$label" "$(echo "$a*1000" | bc -l)" "$(echo "$b*1000" | bc -l)" "$(echo "$a/$b" | bc -l)")")
}

ratio_row "--version vs /bin/true" "$BIN --version" "/bin/true"
ratio_row "health vs curl" "$BIN health" "curl -s -o /dev/null $PLIM_TTS_API/health"

for extra in "$root"/bench/*.bench.sh; do
  [ -e "$extra" ] || continue
  # shellcheck source=/dev/null
  source "$extra"
done

printf '\n%-34s %13s %13s %9s\n' "benchmark" "plim-tts" "baseline" "ratio"
printf '%s\n' "${ROWS[@]}"

# What the linked libraries cost at start-up: dynamic loading and relocation.
printf '\nstart-up: shared libraries linked: %s\n' "$(ldd "$BIN" | wc -l)"
LD_DEBUG=statistics "$BIN" --version 2>&1 >/dev/null | grep -E 'total startup time|relocation processing' | sed 's/^ *[0-9]*: */  /' | head -3 || true

if [ -x "$root/$BUILD/bench/plim_bench" ]; then
  echo
  "$root/$BUILD/bench/plim_bench" --benchmark_min_time=0.2
fi
