#!/usr/bin/env python3
"""Writes an event log the size of a long-lived machine's: RECORDS records
(about 150 bytes each: a 150 MB log) of many clips, with CLIP started and ended "ok" near the
end. Usage: gen_event_log.py PATH RECORDS CLIP"""
import json
import random
import sys

path, count, clip = sys.argv[1], int(sys.argv[2]), sys.argv[3]
rnd = random.Random(7)
ts = 1_733_904_121_337
kinds = ["synth_ok", "enqueue", "clip_start", "clip_end", "audience_wait", "synth_attempt"]
with open(path, "w", encoding="utf-8") as f:
    for i in range(count):
        ts += rnd.randint(1, 400)
        name = f"reply-{rnd.randint(0, 99999):05d}.mp3"
        if i == count - 1000:
            name = clip
            rec = {"clip": name, "id": 7, "kind": "clip_start", "pid": 4242, "port": 40123, "surface": "wendral", "ts_ms": ts}
        elif i == count - 900:
            name = clip
            rec = {"clip": name, "dur_s": 3.34, "ended": True, "err": 0, "kind": "clip_end", "pid": 4242,
                   "reached_s": 3.34, "timeline": "ev=play&id=7&t=0 | ev=ended&id=7&t=3.34", "ts_ms": ts,
                   "verdict": "ok"}
        else:
            k = kinds[i % len(kinds)]
            if k == "synth_ok":
                rec = {"bytes": rnd.randint(20000, 90000), "cache": "miss", "chunks": 1, "kind": k,
                       "out": f"/home/dev/agents/t{rnd.randint(0, 99):02d}/{name}", "pid": rnd.randint(100, 99999), "ts_ms": ts}
            elif k == "enqueue":
                rec = {"depth": rnd.randint(1, 4), "kind": k, "mp3": f"/home/dev/.plim/tts/clips/{ts:020d}-{rnd.randint(100, 99999):07d}.mp3",
                       "pid": rnd.randint(100, 99999), "ts_ms": ts}
            elif k == "clip_start":
                rec = {"clip": name, "id": i, "kind": k, "pid": 4242, "port": 40123, "surface": "wendral", "ts_ms": ts}
            elif k == "clip_end":
                rec = {"clip": name, "dur_s": 4.2, "ended": True, "err": 0, "kind": k, "pid": 4242, "reached_s": 4.2,
                       "timeline": f"ev=loadstart&id={i} | ev=loadedmetadata&id={i}&dur=4.2 | ev=canplay&id={i} | "
                                   f"ev=play&id={i}&t=0 | ev=playing&id={i}&t=0 | "
                                   + "".join(f"ev=timeupdate&id={i}&t={t / 2} | " for t in range(1, 2))
                                   + f"ev=pause&id={i}&t=4.2 | ev=ended&id={i}&t=4.2",
                       "ts_ms": ts, "verdict": "ok"}
            elif k == "audience_wait":
                rec = {"kind": k, "pid": 4242, "poll_age_ms": rnd.randint(3000, 90000), "ts_ms": ts}
            else:
                # Some transport errors quote a host: escaped quotes, so a backslash.
                err = 'Could not resolve host "tts.plim.internal"' if i % 600 == 5 else "Timeout was reached"
                rec = {"attempt": 1, "error": err, "kind": k, "pid": rnd.randint(100, 99999), "ts_ms": ts}
        f.write(json.dumps(rec, separators=(",", ":"), sort_keys=True, ensure_ascii=False) + "\n")
