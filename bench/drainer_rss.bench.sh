# Sourced by run.sh: the resident memory of an idle drainer, read from /proc
# once 48 clients have each held a connection to its player server and gone.
# The row shows the measured size against the target and whether it is met.
drainer_rss_bench() {
  local home="$work/rss-home" target_kb=8192 clients=48 pid port rss threads i
  rm -rf "$home"; mkdir -p "$home"
  # No surface tools on PATH: the drainer logs that it cannot open a page and
  # idles with its server up, which is the state measured.
  HOME="$home" PATH=/usr/bin:/bin PLIM_TTS_NO_HINTS=1 "$BIN" __drain >/dev/null 2>&1 &
  pid=$!
  port=""
  for i in $(seq 100); do
    port=$(sed -n 's/.*"port":\([0-9]*\).*/\1/p' "$home/.plim/tts/player.json" 2>/dev/null || true)
    [ -n "$port" ] && break
    sleep 0.05
  done
  if [ -z "$port" ]; then
    kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
    ROWS+=("$(printf '%-34s %13s %10.2f MB %9s' "drainer idle RSS" "no player" "$(echo "$target_kb/1024" | bc -l)" "not met")")
    return
  fi
  # Every client opens its connection before any asks, so all are open at once.
  python3 - "$port" "$clients" "$home/.plim/tts/player.key" <<'PY' || true
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
key = open(sys.argv[3]).read()
socks = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(n)]
req = f"GET /state?key={key} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
for s in socks:
    s.sendall(req)
for s in socks:
    s.recv(65536)
for s in socks:
    s.close()
PY
  sleep 1
  rss=$(awk '/^VmRSS:/{print $2}' "/proc/$pid/status")
  threads=$(awk '/^Threads:/{print $2}' "/proc/$pid/status")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  ROWS+=("$(printf '%-34s %10.2f MB %10.2f MB %9s' "drainer idle RSS ($threads threads)" \
    "$(echo "$rss/1024" | bc -l)" "$(echo "$target_kb/1024" | bc -l)" "$([ "$rss" -le "$target_kb" ] && echo met || echo 'not met')")")
}
drainer_rss_bench
