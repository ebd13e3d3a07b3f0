# logs over a 1 000 000-record event log (target: median ≤ 1 s), against
# counting the same file's lines with wc -l. Sourced by run.sh.
logs_home="$work/logs-home"
mkdir -p "$logs_home/.plim/tts"
python3 "$root/bench/gen-event-log.py" 1000000 "$logs_home/.plim/tts/events.jsonl"
ratio_row "logs (1M records) vs wc -l" "env HOME=$logs_home $BIN logs" "wc -l $logs_home/.plim/tts/events.jsonl"
