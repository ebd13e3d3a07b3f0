# logs over a 1 000 000-record event log (target: median ≤ 1 s), against
# counting the same file's lines with wc -l. Sourced by run.sh (ROWS,
# ratio_row, BIN, work, root); the log lives in a home of its own.
logs_home="$work/logs-home"
logs_log="$logs_home/.plim/tts/events.jsonl"
mkdir -p "$(dirname "$logs_log")"
python3 "$root/bench/gen_event_log.py" "$logs_log" 1000000 bench-clip.mp3
ratio_row "logs (1M-record log) vs wc -l" "env HOME=$logs_home $BIN logs" "wc -l $logs_log"
