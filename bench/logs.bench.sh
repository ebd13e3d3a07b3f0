# logs over the 1 000 000-record event log check.bench.sh wrote (target: median
# ≤ 0.35 s), with counting the same file's lines by wc -l for scale. Sourced by
# run.sh after check.bench.sh (ROWS, pair_row, BIN, check_home, check_log).
logs_saved_home=$HOME
export HOME="$check_home"
pair_row seconds "logs (1M-record log) vs wc -l" "$BIN logs" "wc -l $check_log" 0.35
export HOME="$logs_saved_home"
