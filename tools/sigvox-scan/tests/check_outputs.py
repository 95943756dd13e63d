#!/usr/bin/env python3
"""sigvox-scan's outputs read back with Python's own parsers.

  check_outputs.py SCAN MAKE_SAMPLE WORK CASE

A batch of recordings made by sigvox-make-sample (8000 Hz A-law, 16000 Hz, stereo) with an
unreadable file in the middle is scanned as text, JSON Lines and CSV. The JSON and CSV carry
every event of the text output, the pictures are valid SVG and PNG of the expected size with a
mark per event, and one thread or eight give the same output.
"""
import csv
import io
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zlib

scan, make_sample, work, case = sys.argv[1:5]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAILED:", what)


def run(*args):
    p = subprocess.run([scan, *args], capture_output=True, text=True, cwd=work)
    return p.returncode, p.stdout, p.stderr


shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
batch = []
for name, extra in [("a.wav", []), ("b.wav", ["--rate", "16000", "--format", "pcm16"]),
                    ("bad.wav", None), ("c.wav", ["--channels", "2", "--format", "ulaw"])]:
    path = os.path.join(work, name)
    if extra is None:
        with open(path, "w") as f:
            f.write("not a recording\n")
    else:
        subprocess.run([make_sample, *extra, path], check=True, capture_output=True)
    batch.append(path)


def text_events(out):
    """(file, channel, seconds, family, event) from the text output; a caller-ID message's
    two lines are one event."""
    events = []
    current = None
    for line in out.splitlines():
        m = re.match(r"^== (.*), channel (\d+) of \d+$", line)
        if m:
            current = (m.group(1), int(m.group(2)))
            continue
        m = re.match(r"^== (.*)$", line)
        if m and m.group(1) != "summary":
            current = (m.group(1), 1)
            continue
        m = re.match(r"^ *(\d+\.\d{3})\t(\w+)\t(.*)$", line)
        if m:
            key = (current[0], current[1], m.group(1), m.group(2))
            if events and m.group(2) == "callerid" and events[-1][:4] == key and events[-1][4].startswith("message"):
                events[-1] = key + (events[-1][4] + " | " + m.group(3),)
            else:
                events.append(key + (m.group(3),))
    return events


if case == "formats":
    rc, text, err = run("--no-progress", *batch)
    check(rc == 1, "a batch with an unreadable file exits 1, not %d" % rc)
    check("cannot read %s" % batch[2] in err, "the unreadable file is reported: " + err)
    want = text_events(text)
    check(len(want) > 60, "the text output has the batch's events (%d)" % len(want))
    check({e[0] for e in want} == {batch[0], batch[1], batch[3]}, "events of every readable file")

    rc, out, err = run("--format", "json", *batch)
    check(rc == 1, "json: exit 1")
    rows = [json.loads(line) for line in out.splitlines()]
    got = [(r["file"], r["channel"], "%.3f" % r["seconds"], r["family"], r["event"]) for r in rows]
    check(got == want, "JSON Lines carry the text output's events")
    for r in rows:
        check(r["sample"] / 8000.0 == r["seconds"], "seconds are the sample over 8000")
        if r["family"] == "dtmf":
            check(r["digit"] == r["event"], "a digit's field")
        if r["family"] == "tone":
            check(r["event"] == "%d %s" % (r["result"], r["meaning"]), "a tone result's fields")
        if r["family"] == "callerid":
            check(r["checksum_ok"] is True and r["number"] == "01632960983" and r["name"] == "A CALLER"
                  and r["date"] == "12-30 15:30" and r["layout"] == "MDM", "caller-ID fields decoded: %r" % r)
            check(r["event"].startswith("message " + r["bytes"]), "the message bytes")
    check("== summary" in err and "failed: cannot read" in err, "beside JSON the summary is on stderr")

    rc, out, err = run("--format", "csv", *batch)
    check(rc == 1, "csv: exit 1")
    table = list(csv.DictReader(io.StringIO(out, newline="")))
    got = [(r["file"], int(r["channel"]), "%.3f" % float(r["seconds"]), r["family"], r["event"]) for r in table]
    check(got == want, "the CSV carries the text output's events")
    check([r["digit"] for r in table if r["family"] == "dtmf"] == [r["event"] for r in table if r["family"] == "dtmf"],
          "the digit column")
    check(all(r["number"] == "01632960983" for r in table if r["family"] == "callerid"), "the number column")

    for fmt in ["text", "json", "csv"]:
        one = run("--format", fmt, "-j", "1", *batch)
        eight = run("--format", fmt, "-j", "8", *batch)
        check(one == eight, "-j 1 and -j 8 give the same %s output" % fmt)

elif case == "plot":
    readable = [batch[0], batch[1], batch[3]]
    events = text_events(run(*readable)[1])
    for ext in ["svg", "png"]:
        rc, out, err = run("--format", "json", "--plot", os.path.join(work, "p." + ext), *readable)
        check(rc == 0, "--plot %s exits 0: %s" % (ext, err))
        for n, (rec, lines) in enumerate([(readable[0], 1), (readable[1], 1), (readable[2], 2)]):
            stem = os.path.splitext(os.path.basename(rec))[0]
            pic = os.path.join(work, "p-%d-%s.%s" % (n + 1, stem, ext))
            height = 30 + 220 * lines + 10
            marks = len([e for e in events if e[0] == rec])
            if ext == "svg":
                root = ET.parse(pic).getroot()
                check(root.tag == "{http://www.w3.org/2000/svg}svg", "an SVG document")
                check(root.get("viewBox") == "0 0 1200 %d" % height, "SVG size: %s" % root.get("viewBox"))
                colours = {"rgb(10.196078%,34.901961%,85.098039%)", "rgb(90.196078%,45.098039%,5.098039%)",
                           "rgb(5.098039%,60%,20%)"}
                strokes = 0
                for p in root.iter("{http://www.w3.org/2000/svg}path"):
                    style = p.get("style") or ""
                    m = re.search(r"stroke:(rgb\([^)]*\))", style)
                    strokes += bool(m and m.group(1) in colours)
                check(strokes == marks, "%s: a mark per event (%d marks, %d events)" % (pic, strokes, marks))
            else:
                data = open(pic, "rb").read()
                check(data[:8] == b"\x89PNG\r\n\x1a\n", "a PNG file")
                w, h = struct.unpack(">II", data[16:24])
                check((w, h) == (1200, height), "PNG size %dx%d" % (w, h))
                # Decompress to be sure that the image data is whole.
                idat = b""
                at = 8
                while at < len(data):
                    length, kind = struct.unpack(">I4s", data[at:at + 8])
                    if kind == b"IDAT":
                        idat += data[at + 8:at + 8 + length]
                    at += 12 + length
                depth, colour = data[24], data[25]
                channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(colour, 0)
                check(depth == 8 and channels >= 3, "an 8-bit colour PNG (%d, %d)" % (depth, colour))
                check(len(zlib.decompress(idat)) == h * (1 + channels * w), "PNG rows whole")
    rc, out, err = run("--plot", os.path.join(work, "none", "p.svg"), batch[0])
    check(rc == 1 and "cannot write the picture" in err, "an unwritable picture is a failure: " + err)
else:
    sys.exit("unknown case " + case)

print("outputs %s: %s" % (case, "%d checks failed" % len(failures) if failures else "all checks passed"))
sys.exit(1 if failures else 0)
