# Sourced by run.sh: 100 `play` processes at once into one queue, with a live
# lock of this version so none of them starts a drainer. Every clip must get
# its own entry and its own whole "enqueue" line.
play_bench() {
  local n=100 home="$work/play-home" d t0 t1 t2 t3 pids holder
  rm -rf "$home"; mkdir -p "$home/.plim/tts" "$work/play-src"
  d="$home/.plim/tts"
  head -c 48000 /dev/urandom > "$work/play-src/r.mp3"
  printf '{"label":"bench","rate":"+0%%","text":"one two three","tts_hash":"0123456789abcdef","voice":"en-US-AndrewNeural"}' \
    > "$work/play-src/r.json"
  # The lock must name a live drainer of this version: a process whose command
  # line is `plim-tts __drain …`. The test suite's idle stand-in is one, and
  # plays nothing; a plain shell pid would count as a dead lock, and one of
  # the plays would start a real drainer that outlives the run.
  "$root/$BUILD/tests/fakes/drainer-bin/plim-tts" __drain --surface none &
  holder=$!
  printf '%s\n%s' "$holder" "$("$BIN" --version | cut -d' ' -f2)" > "$d/drainer.lock"

  # Wait for our own children only (run.sh keeps the speech stand-in running);
  # a failed play shows up in the check below rather than ending the run.
  t0=$(date +%s%N)
  pids=()
  for _ in $(seq $n); do HOME="$home" PLIM_TTS_NO_HINTS=1 "$BIN" play "$work/play-src/r.mp3" & pids+=($!); done
  wait "${pids[@]}" || true
  t1=$(date +%s%N)
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true

  # Baseline: as many starts of the same binary doing nothing but its help,
  # so the ratio shows what queueing adds to process start-up.
  t2=$(date +%s%N)
  pids=()
  for _ in $(seq $n); do "$BIN" --help >/dev/null & pids+=($!); done
  wait "${pids[@]}" || true
  t3=$(date +%s%N)

  ROWS+=("$(printf '%-34s %10.2f ms %10.2f ms %8.2fx' "$n concurrent play vs --help" \
    "$(echo "($t1-$t0)/1000000" | bc -l)" "$(echo "($t3-$t2)/1000000" | bc -l)" "$(echo "($t1-$t0)/($t3-$t2)" | bc -l)")")
  PLAY_CHECK=$(python3 - "$d" "$n" <<'PY'
import json, os, sys
d, n = sys.argv[1], int(sys.argv[2])
entries = sorted(f for f in os.listdir(os.path.join(d, "queue")) if f.endswith(".json"))
staged = [f for f in os.listdir(os.path.join(d, "clips")) if f.endswith(".mp3")]
enq, torn, drains = 0, 0, 0
with open(os.path.join(d, "events.jsonl"), "rb") as f:
    for line in f.read().split(b"\n"):
        if not line:
            continue
        try:
            kind = json.loads(line)["kind"]
            enq += kind == "enqueue"
            drains += kind == "drain_start"
        except Exception:
            torn += 1
ok = len(set(entries)) == n and enq == n and torn == 0 and len(staged) == n and drains == 0
print(f"{'OK' if ok else 'FAILED'}: {len(set(entries))} distinct entries, {len(staged)} staged copies, "
      f"{enq} enqueue events, {torn} torn lines, {drains} drainers started")
PY
)
}
play_bench
echo "concurrent play: $PLAY_CHECK"
