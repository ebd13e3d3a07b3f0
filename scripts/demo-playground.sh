# Sourced by demo.sh: the Playground for a moment. Start it, make one clip
# through its API, and stop it through its own /shutdown route.
serve_pid=""
trap '[ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null; cleanup' EXIT

# The tab opens in the workspace stand-in when it is on PATH.
step "plim-tts serve --port 0 &"
"$BIN" serve --port 0 > "$work/serve.out" 2> "$work/serve.err" &
serve_pid=$!
for _ in $(seq 400); do
  grep -q 'OK: opened' "$work/serve.out" 2>/dev/null && break
  grep -q 'Hint:' "$work/serve.err" 2>/dev/null && break
  sleep 0.05
done
cat "$work/serve.out" "$work/serve.err"
port=$(sed -n 's/.*listening on 0\.0\.0\.0:\([0-9]*\)$/\1/p' "$work/serve.out")
[ -n "$port" ] || { echo "demo: the Playground did not start" >&2; cat "$work/serve.err" >&2; exit 1; }
playground="http://127.0.0.1:$port/"
echo "Playground: $playground"

# One clip through the Playground.
step "curl -sS -X POST -H 'Content-Type: application/json' --data '{\"text\":\"Hello from the TTS Playground.\"}' ${playground}synth"
answer=$(curl -sS -X POST -H 'Content-Type: application/json' \
  --data '{"text":"Hello from the TTS Playground."}' "${playground}synth")
clip_id=$(printf '%s' "$answer" | python3 -c 'import json, sys; print(json.load(sys.stdin)["clip"]["id"])') || {
  echo "demo: the Playground answered: $answer" >&2; exit 1; }
echo "synthesized clip id: $clip_id"

step "curl -sS ${playground}shutdown"
curl -sS "${playground}shutdown"
echo
wait "$serve_pid"
serve_pid=""
tail -n 1 "$work/serve.out"
trap cleanup EXIT
