# Sourced by bench/run.sh: say of a one-chunk text against the local stand-in,
# vs curl POSTing the same JSON body to the same stand-in.
say_text="The build finished and every test passed."
say_body="{\"apply_pronunciations\":true,\"rate\":\"+0%\",\"text\":\"$say_text\",\"voice\":\"en-US-AndrewNeural\"}"
# Warm the stand-in's cache so both sides time the exchange, not espeak-ng.
curl -s -o /dev/null -H 'Content-Type: application/json' --data "$say_body" "$PLIM_TTS_API/tts/say"
pair_row ratio "say (1 chunk) vs curl POST" \
  "$BIN say '$say_text' --out $work/say.mp3" \
  "curl -s -o $work/curl.mp3 -H 'Content-Type: application/json' --data '$say_body' $PLIM_TTS_API/tts/say" 1.10
