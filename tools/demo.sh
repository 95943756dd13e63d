#!/usr/bin/env bash
# The demo: the road of one recorded call on each line of a virtual voice box (zqrec on the
# simulated PC), first through ZqUsb, the KMDF edition of the driver, then through ZQ_USB_R, the
# WDM edition; sigvox-scan on what was recorded and on the sample recording that the build
# synthesises.
#   tools/demo.sh BUILD_DIR [--driver kmdf|wdm] [--realtime] [other zqrec options...]
# --driver runs the road on that edition only. By default the machine's frame clock is stepped as
# fast as it goes (a few seconds for the whole road); --realtime runs it at one frame per
# millisecond, as a real box would.
set -euo pipefail
usage="usage: tools/demo.sh BUILD_DIR [--driver kmdf|wdm] [--realtime] [zqrec options...]"
build=${1:?$usage}
shift
editions=(kmdf wdm)
args=()
while [ $# -gt 0 ]; do
  if [ "$1" = --driver ]; then
    case "${2:-}" in
      kmdf|wdm) editions=("$2") ;;
      *) echo "tools/demo.sh: --driver needs kmdf or wdm" >&2; echo "$usage" >&2; exit 2 ;;
    esac
    shift 2
  else
    args+=("$1")
    shift
  fi
done
zqrec=$build/tools/zqrec/zqrec
scan=$build/tools/sigvox-scan/sigvox-scan
sample=$build/tools/sigvox-scan/sample.wav
if [ ! -x "$zqrec" ] || [ ! -x "$scan" ] || [ ! -f "$sample" ]; then
  cmake --build "$build" --target zqrec sigvox-scan sigvox-sample >/dev/null
fi
demo=$build/demo

for edition in "${editions[@]}"; do
  if [ "$edition" = kmdf ]; then
    out=$demo
    echo "==== the KMDF edition of the driver: ZqUsb"
    echo "== zqrec: an incoming call on each line, recorded through ZqUsb and heard by sigvox"
    echo "   (ringing, caller ID between the rings, the call answered, digits dialled, busy tone)"
  else
    out=$demo/wdm
    echo "==== the WDM edition of the driver: ZQ_USB_R"
    echo "== zqrec: the same call on each line, recorded through ZQ_USB_R and heard by sigvox"
  fi
  mkdir -p "$out"
  "$zqrec" --driver "$edition" --out "$out" ${args[@]+"${args[@]}"}
  if [ "$edition" = wdm ] && [ ${#editions[@]} -eq 2 ]; then
    if cmp -s "$demo/line0.wav" "$out/line0.wav" && cmp -s "$demo/line1.wav" "$out/line1.wav"; then
      echo "   $out/line0.wav and line1.wav are byte for byte the KMDF edition's recordings"
      echo
      continue
    fi
    echo "   $out/line0.wav and line1.wav differ from the KMDF edition's recordings"
  fi

  echo
  echo "== sigvox-scan on $out/line0.wav, the recording of line 0"
  echo "   seconds  family  event"
  "$scan" "$out/line0.wav"
  echo
done

echo "== sigvox-scan on $sample"
echo "   (a caller-ID message, a number dialled over dial tone, hum and line noise, busy tone, A-law; dialled: $(cat "$build/tools/sigvox-scan/sample.txt"))"
echo "   seconds  family  event"
"$scan" "$sample"
