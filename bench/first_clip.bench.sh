# Sourced by bench/run.sh: the cold first clip. With no drainer running,
# `say --play` of a short text starts one, which opens the player page in a
# real (headless) Chromium through the plim-cli stand-in; measured is the time
# from the command's start to the drainer's "clip_start" record, over several
# rounds, each in a fresh HOME and a fresh stand-in state.
#
# The baseline puts a plim-cli of ours in front of the stand-in that makes the
# drainer's start-up offer of the player tab behave as it used to: the old
# drainer, finding no page yet, at once offered the surface a second time from
# its wait for a listener (ending the stand-in's browser just started and
# starting another), and looked for a listener again only a wait step
# (AUDIENCE_WAIT_STEP, 700 ms) after that offer returned. The wrapper does the
# same from outside, inside the last call of the first offer, so the drainer is
# held as long as the old one was. It reproduces the old behaviour; it is not
# the old code.
FIRST_CLIP_ROUNDS=${FIRST_CLIP_ROUNDS:-5}
FIRST_CLIP_BOUND_S=60

first_clip_wrapper() {
  local dir=$1 real=$2
  mkdir -p "$dir"
  sed "s|@REAL@|$real|" > "$dir/plim-cli" <<'SH'
#!/bin/sh
# The stand-in, plus the old second offer after the first one's last step.
real='@REAL@'
"$real" "$@" || exit $?
if [ "$1 $2" = "wendral alert" ] && mkdir "$PLIM_STANDIN_DIR/reoffered" 2>/dev/null; then
  # The player tab's address, as the first offer opened it.
  url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$PLIM_STANDIN_DIR/wendral.json" | head -n1)
  panel=$(sed -n 's/.*"panels":\[{"id":"\([^"]*\)".*/\1/p' "$PLIM_STANDIN_DIR/wendral.json")
  "$real" wendral workspace get >/dev/null
  "$real" wendral webview open-or-refresh --name "TTS Player" --url "$url" --panel-id "$panel" >/dev/null
  "$real" wendral alert set --name "TTS Player" >/dev/null
  sleep 0.7
fi
SH
  chmod +x "$dir/plim-cli"
}

# Ends the round's drainer (by the pid in its lock, while it is still one),
# then every stand-in browser.
first_clip_teardown() {
  local home=$1 standin=$2 tools=$3 pid
  pid=$(head -n1 "$home/.plim/tts/drainer.lock" 2>/dev/null || true)
  if [[ "$pid" =~ ^[0-9]+$ ]] && { tr '\0' ' ' < "/proc/$pid/cmdline"; } 2>/dev/null | grep -q -- '__drain'; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if { tr '\0' ' ' < "/proc/$pid/cmdline"; } 2>/dev/null | grep -q -- '__drain'; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  PLIM_STANDIN_DIR="$standin" "$tools/plim-desktop" standin_close_all >/dev/null 2>&1 || true
}

# One cold round: prints the milliseconds from the command's start to
# "clip_start", or nothing when no clip started within the bound.
first_clip_round() {
  local path_front=$1 tools=$2 round=$3 home standin t0 ts
  home="$work/first-clip-$round/home"
  standin="$work/first-clip-$round/standin"
  # Never recreated once run.sh's clean-up has removed the work directory.
  mkdir "$work/first-clip-$round" "$home" "$standin" 2>/dev/null || return 0
  t0=$(date +%s%3N)
  HOME="$home" PLIM_STANDIN_DIR="$standin" PATH="$path_front:$PATH" PLIM_TTS_NO_HINTS=1 \
    "$BIN" say "The build finished." --out "$home/first.mp3" --play >/dev/null 2>&1 || true
  ts=""
  for _ in $(seq $((FIRST_CLIP_BOUND_S * 20))); do
    ts=$(sed -n 's/.*"kind":"clip_start".*"ts_ms":\([0-9]*\).*/\1/p' "$home/.plim/tts/events.jsonl" 2>/dev/null |
         head -n1 || true)
    if [ -n "$ts" ]; then break; fi
    sleep 0.05
  done
  first_clip_teardown "$home" "$standin" "$tools"
  rm -rf "$work/first-clip-$round"
  if [ -n "$ts" ]; then echo $((ts - t0)); fi
}

# Whatever rounds an interrupted run leaves are ended before run.sh's own clean-up.
first_clip_abort() {
  local d
  for d in "$work"/first-clip-[cb]*/; do
    if [ -d "$d" ]; then first_clip_teardown "${d}home" "${d}standin" "$root/$BUILD/tools/bin"; fi
  done
}

first_clip_bench() {
  local saved_trap
  saved_trap=$(trap -p EXIT | sed "s/^trap -- '\(.*\)' EXIT$/\1/")
  # shellcheck disable=SC2064
  trap "first_clip_abort; $saved_trap" EXIT
  local tools="$root/$BUILD/tools/bin" wrap="$work/first-clip-wrap" r side cold=() base=() ms
  first_clip_wrapper "$wrap" "$tools/plim-cli"
  # Alternate which side goes first, so load from elsewhere falls on both alike.
  for r in $(seq "$FIRST_CLIP_ROUNDS"); do
    for side in $( (( r % 2 )) && echo "cold base" || echo "base cold"); do
      if [ "$side" = cold ]; then
        ms=$(first_clip_round "$tools" "$tools" "c$r")
        if [ -n "$ms" ]; then cold+=("$ms"); fi
      else
        ms=$(first_clip_round "$wrap:$tools" "$tools" "b$r")
        if [ -n "$ms" ]; then base+=("$ms"); fi
      fi
    done
  done
  # shellcheck disable=SC2064
  trap "$saved_trap" EXIT
  ROWS+=("$(python3 - "$FIRST_CLIP_ROUNDS" "${cold[*]:-}" "${base[*]:-}" <<'PY'
import statistics, sys
rounds, cold, base = int(sys.argv[1]), sys.argv[2].split(), sys.argv[3].split()
label = "cold first clip vs double offer"
if not cold or not base:
    print(f"{label:<34} no clip started: {len(cold)}/{rounds} cold, {len(base)}/{rounds} baseline rounds")
else:
    a, b = statistics.median(map(int, cold)), statistics.median(map(int, base))
    print(f"{label:<34} {a:10.2f} ms {b:10.2f} ms {a / b:8.2f}x  ({len(cold)}+{len(base)} of {rounds}+{rounds} rounds)")
PY
)")
}
first_clip_bench
