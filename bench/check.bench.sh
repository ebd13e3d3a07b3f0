# check on a long-lived machine's log: 1 000 000 records (about 160 MB) with
# the clip near the end, against grep -cF for the clip's name on the same file.
# Sourced by run.sh (ROWS, pair_row, BIN, work, root). The log lives in a home
# of its own so the other rows keep their small log; logs.bench.sh reads it too.
check_home="$work/check-home"
check_log="$check_home/.plim/tts/events.jsonl"
mkdir -p "$(dirname "$check_log")"
python3 "$root/bench/gen_event_log.py" "$check_log" 1000000 bench-clip.mp3
check_saved_home=$HOME
export HOME="$check_home"
pair_row ratio "check (1M-record log) vs grep -cF" "$BIN check bench-clip.mp3" "grep -cF bench-clip.mp3 $check_log" 0.7
export HOME="$check_saved_home"
# The confirmation-wait CPU row (Google Benchmark) reads the same log.
export PLIM_BENCH_EVENT_LOG="$check_log"
