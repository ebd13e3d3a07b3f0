#!/usr/bin/env python3
"""Writes an events.jsonl of N records shaped like a busy player's log: every
kind a clip's road leaves, clip_end lines with their timelines, a few processes."""
import json
import sys

n, path = int(sys.argv[1]), sys.argv[2]
timeline = " | ".join(f"t={t / 100:.2f}&e={e}" for t, e in
                      [(0, "loadstart"), (1, "canplay"), (2, "play"), (5, "playing"), (170, "timeupdate"), (334, "ended")])
shapes = [
    {"kind": "synth_ok", "out": "/home/dev/work/reply.mp3", "bytes": 53612, "cache": "miss", "chunks": 1},
    {"kind": "enqueue", "mp3": "/home/dev/work/reply.mp3", "depth": 1},
    {"kind": "clip_start", "clip": "reply.mp3", "port": 40123, "surface": "wendral", "id": 7},
    {"kind": "clip_end", "clip": "reply.mp3", "verdict": "ok", "dur_s": 3.34, "reached_s": 3.34, "ended": True,
     "err": 0, "timeline": timeline},
    {"kind": "audience_ok", "waited_s": 2},
    {"kind": "clip_end", "clip": "notes.mp3", "verdict": "partial", "dur_s": 12.5, "reached_s": 6.25, "ended": False,
     "err": 0, "timeline": timeline},
    {"kind": "synth_attempt", "attempt": 1, "http": 503, "transient": True},
    {"kind": "control", "action": "replay", "port": 40123, "ok": True},
]
# Serialise each shape once with placeholders; only the stamp and pid vary.
templates = []
for shape in shapes:
    text = json.dumps(dict(shape, pid=111111111, ts_ms=222222222222222), sort_keys=True, separators=(",", ":"))
    head, rest = text.split("111111111")
    middle, tail = rest.split("222222222222222")  # keys are sorted: pid comes before ts_ms
    templates.append((head, middle, tail))
pids = [41234, 41250, 41302, 41377]
with open(path, "w") as out:
    batch = []
    for i in range(n):
        head, middle, tail = templates[i % len(templates)]
        batch.append(f"{head}{pids[(i // 97) % len(pids)]}{middle}{1733904121337 + i * 250}{tail}")
        if len(batch) == 10000:
            out.write("\n".join(batch) + "\n")
            batch = []
    if batch:
        out.write("\n".join(batch) + "\n")
