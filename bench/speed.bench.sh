# Sourced by run.sh: how long a listener waits, against the speech stand-in at
# 800 ms + 100 ms per 100 characters a request, with the page already open in
# the suite's headless Chromium (bench/speed.js; medians of SPEED_ROUNDS rounds,
# default 3). Four rows: a 3,000-character synthesis with four chunk requests
# in flight against one at a time; what `say --play --confirm` of a 3 s clip
# costs beyond its synthesis and its playing; the page's end to that command's
# exit; and the first sound of the 3,000-character text with `say --play`.
speed_bench() {
  local out
  if ! out=$(cd "$root/tests/browser" && PLIM_TTS_BIN="$BIN" PLIM_SPEECH_STANDIN_BIN="$STANDIN" \
             PLIM_TOOLS_DIR="$(dirname "$STANDIN")" node "$root/bench/speed.js" 2>"$work/speed.err"); then
    ROWS+=("$(printf '%-34s %13s' "listener's waits" "not measured: $(tail -1 "$work/speed.err")")")
    return
  fi
  while IFS= read -r row; do ROWS+=("$row"); done < <(python3 - "$out" <<'PY'
import json, sys
m = json.loads(sys.argv[1])
def row(label, value, base, ratio, target, met, note=""):
    print(f"{label:<34} {value:>13} {base:>13} {ratio:>9} {target:>9}  {'met' if met else 'NOT MET'}{note}")
s = m["synth"]
r = s["parallel_s"] / s["serial_s"]
row(f"synthesis {m['chars']} chars, 4 vs 1", f"{s['parallel_s'] * 1000:.2f} ms", f"{s['serial_s'] * 1000:.2f} ms",
    f"{r:.2f}x", "≤ 0.4x", r <= 0.40)
c = m["confirm"]
row("say --play --confirm overhead", f"{c['overhead_s'] * 1000:.2f} ms", f"{c['total_s'] * 1000:.2f} ms", "",
    "≤ 1 s", c["overhead_s"] <= 1.0,
    f"  (total − synthesis {c['synth_s']:.2f} s − clip {c['clip_s']:.2f} s)")
row("page ended → --confirm exit", f"{c['exit_after_ended_ms']:.2f} ms", "", "", "≤ 0.3 s",
    c["exit_after_ended_ms"] <= 300)
f = m["first_sound"]
row(f"first sound, {m['chars']} chars --play", f"{f['s'] * 1000:.2f} ms", "", "", "≤ 2.5 s", f["s"] <= 2.5,
    "  (rounds " + " / ".join(f"{x:.2f}" for x in f["all"]) + " s)")
PY
)
}
speed_bench
