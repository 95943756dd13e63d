#!/usr/bin/env bash
# The demo: sigvox-scan on the sample recording that the build synthesises.
#   tools/demo.sh BUILD_DIR [sigvox-scan options...]
set -euo pipefail
build=${1:?usage: tools/demo.sh BUILD_DIR [sigvox-scan options...]}
shift
scan=$build/tools/sigvox-scan/sigvox-scan
sample=$build/tools/sigvox-scan/sample.wav
if [ ! -x "$scan" ] || [ ! -f "$sample" ]; then
  cmake --build "$build" --target sigvox-scan sigvox-sample >/dev/null
fi
echo "== sigvox-scan on $sample"
echo "   (a caller-ID message, then a number dialled over dial tone, hum and line noise, then busy tone, A-law; dialled: $(cat "$build/tools/sigvox-scan/sample.txt"))"
echo "   seconds  family  event"
"$scan" "$@" "$sample"
