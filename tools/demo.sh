#!/usr/bin/env bash
# The demo: the road of one recorded call on each line of a virtual voice box (zqrec on the
# simulated PC with the ZqUsb driver), then sigvox-scan on what was recorded and on the sample
# recording that the build synthesises.
#   tools/demo.sh BUILD_DIR [--realtime] [other zqrec options...]
# By default the machine's frame clock is stepped as fast as it goes (a few seconds for the
# whole road); --realtime runs it at one frame per millisecond, as a real box would.
set -euo pipefail
build=${1:?usage: tools/demo.sh BUILD_DIR [--realtime] [zqrec options...]}
shift
zqrec=$build/tools/zqrec/zqrec
scan=$build/tools/sigvox-scan/sigvox-scan
sample=$build/tools/sigvox-scan/sample.wav
if [ ! -x "$zqrec" ] || [ ! -x "$scan" ] || [ ! -f "$sample" ]; then
  cmake --build "$build" --target zqrec sigvox-scan sigvox-sample >/dev/null
fi
out=$build/demo
mkdir -p "$out"

echo "== zqrec: an incoming call on each line, recorded through ZqUsb and heard by sigvox"
echo "   (ringing, caller ID between the rings, the call answered, digits dialled, busy tone)"
"$zqrec" --out "$out" "$@"

echo
echo "== sigvox-scan on $out/line0.wav, the recording of line 0"
echo "   seconds  family  event"
"$scan" "$out/line0.wav"

echo
echo "== sigvox-scan on $sample"
echo "   (a caller-ID message, a number dialled over dial tone, hum and line noise, busy tone, A-law; dialled: $(cat "$build/tools/sigvox-scan/sample.txt"))"
echo "   seconds  family  event"
"$scan" "$sample"
