# Sourced by run.sh: the player page's share of one core on its main thread,
# playing and idle, measured in the suite's headless Chromium by
# bench/player_cpu.js (Chromium's TaskDuration; the median of three 10 s
# windows in each state, all three shown).
player_cpu_bench() {
  local out
  if ! out=$(cd "$root/tests/browser" && PLIM_TTS_BIN="$BIN" PLIM_SPEECH_STANDIN_BIN="$STANDIN" \
             PLIM_TOOLS_DIR="$(dirname "$STANDIN")" node "$root/bench/player_cpu.js" 2>"$work/player-cpu.err"); then
    ROWS+=("$(printf '%-34s %13s' "player page main thread" "not measured: $(tail -1 "$work/player-cpu.err")")")
    return
  fi
  while IFS= read -r row; do ROWS+=("$row"); done < <(python3 - "$out" <<'PY'
import json, sys
m = json.loads(sys.argv[1])
for state, limit in (("playing", 0.03), ("idle", 0.01)):
    share = m[state]["share"]
    label = f"player page main thread, {state}"
    print(f"{label:<34} {share * 100:11.2f} % {'':13} {'':9} {'≤ ' + format(limit * 100, 'g') + ' %':>9}  "
          + ("met" if share <= limit else "NOT MET")
          + f"  (windows {' / '.join(format(s * 100, '.2f') for s in m[state]['shares'])} %;"
          + f" {m[state]['layouts']:.0f} layouts in {m[state]['seconds']:.0f} s)")
PY
)
}
player_cpu_bench
