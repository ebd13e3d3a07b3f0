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

# The rows with a target. A command and its baseline run in alternating
# rounds (PAIR_ROUNDS rounds of PAIR_RUNS runs each, the order swapped every
# round), so load from elsewhere on the machine falls on both sides alike;
# each side's median is taken over all its runs. PAIR_FLAGS: extra hyperfine
# flags for the next pair (-i where a non-zero status is the expected answer).
PAIR_ROUNDS=${PAIR_ROUNDS:-10}
PAIR_RUNS=${PAIR_RUNS:-5}
PAIR_FLAGS=""
# pair_row ratio|seconds LABEL CMD BASELINE MAX: the target is either a bound
# on the ratio of the medians, or on the command's own median (in seconds; the
# baseline then only shows the scale).
pair_row() {
  local kind=$1 label=$2 cmd=$3 base=$4 max=$5 r
  local -a files=()
  for r in $(seq "$PAIR_ROUNDS"); do
    files+=("$work/pair-$r.json")
    if (( r % 2 )); then set -- "$cmd" "$base"; else set -- "$base" "$cmd"; fi
    # shellcheck disable=SC2086
    hyperfine -N --warmup 1 --runs "$PAIR_RUNS" $PAIR_FLAGS --export-json "$work/pair-$r.json" "$@" >/dev/null 2>&1
  done
  ROWS+=("$(python3 - "$kind" "$label" "$cmd" "$base" "$max" "${files[@]}" <<'PY'
import json, statistics, sys
kind, label, cmd, base, limit, files = *sys.argv[1:5], float(sys.argv[5]), sys.argv[6:]
times = {cmd: [], base: []}
for f in files:
    for r in json.load(open(f))["results"]:
        times[r["command"]] += r["times"]
a, b = statistics.median(times[cmd]), statistics.median(times[base])
value, target = (a / b, f"≤ {limit:g}x") if kind == "ratio" else (a, f"≤ {limit:g} s")
print(f"{label:<34} {a * 1000:10.2f} ms {b * 1000:10.2f} ms {a / b:8.2f}x {target:>9}  "
      + ("met" if value <= limit else "NOT MET"))
PY
)")
}

# Start-up: commands that make no request should cost little more than
# starting a process at all.
startup_rows() {
  local small_home="$work/small-home" saved_home=$HOME
  mkdir -p "$small_home/.plim/tts"
  python3 "$root/bench/gen_event_log.py" "$small_home/.plim/tts/events.jsonl" 200 bench-clip.mp3
  pair_row ratio "--version vs /bin/true" "$BIN --version" "/bin/true" 3
  # An unknown clip: status 5 is its answer.
  export HOME=$small_home PAIR_FLAGS=-i
  pair_row ratio "check (small log) vs /bin/true" "$BIN check nothing.mp3" "/bin/true" 3
  export HOME=$saved_home PAIR_FLAGS=""
}
startup_rows
ratio_row "health vs curl" "$BIN health" "curl -s -o /dev/null $PLIM_TTS_API/health"

for extra in "$root"/bench/*.bench.sh; do
  [ -e "$extra" ] || continue
  # shellcheck source=/dev/null
  source "$extra"
done

printf '\n%-34s %13s %13s %9s %9s  %s\n' "benchmark" "plim-tts" "baseline" "ratio" "target" "met"
printf '%s\n' "${ROWS[@]}"

# The same start-up rows counted in instructions (callgrind): unlike the
# timings above, these do not move with the load other work puts on the machine.
startup_instructions() {
  command -v valgrind >/dev/null || return 0
  local label vars cmd n
  printf '\ninstructions (callgrind, whole process):\n'
  while IFS='|' read -r label vars cmd; do
    n=$(eval "$vars valgrind --tool=callgrind --callgrind-out-file=/dev/null $cmd" 2>&1 >/dev/null |
        sed -n 's/.*Collected : *//p' || true)  # check's status 5 is its answer
    printf '  %-28s %12s\n' "$label" "$n"
  done <<EOF2
/bin/true||/bin/true
--version||$BIN --version
check (small log)|HOME=$work/small-home|$BIN check nothing.mp3
say (1 chunk)||$BIN say '$say_text' --out $work/say.mp3
curl POST||curl -s -o $work/curl.mp3 -H 'Content-Type: application/json' --data '$say_body' $PLIM_TTS_API/tts/say
EOF2
}
startup_instructions

# What the linked libraries cost at start-up: dynamic loading and relocation.
printf '\nstart-up: shared libraries linked: %s\n' "$(ldd "$BIN" | wc -l)"
LD_DEBUG=statistics "$BIN" --version 2>&1 >/dev/null | grep -E 'total startup time|relocation processing' | sed 's/^ *[0-9]*: */  /' | head -3 || true

if [ -x "$root/$BUILD/bench/plim_bench" ]; then
  echo
  "$root/$BUILD/bench/plim_bench" --benchmark_min_time=0.2
fi
