#!/usr/bin/env bash
# screenshot.sh WINDOWS_BUILD [OUT_DIR]
#   Pictures of Pendrel's main dialog and about box: pendrel-main.png and pendrel-about.png.
#   WINDOWS_BUILD is the 64-bit Windows build tree (e.g. build/windows-x86_64). The program runs
#   with the difxapi.dll double in a Wine virtual desktop on a virtual X display, in a prefix of
#   its own (made and removed here, about 10 s). Needs xvfb-run, xauth, imagemagick, Wine,
#   fonts-wine and fonts-wqy-microhei (all installed by ./run setup).
set -euo pipefail
build=$(cd "${1:?usage: screenshot.sh WINDOWS_BUILD [OUT_DIR]}" && pwd)
out=$(mkdir -p "${2:-.}" && cd "${2:-.}" && pwd)
for f in Pendrel.exe pendrel_poke.exe double/difxapi.dll; do
  [ -f "$build/installer/$f" ] || { echo "missing $build/installer/$f: build the windows-x86_64 target" >&2; exit 1; }
done
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d /tmp/pendrel-shot.XXXXXX)
trap 'WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true; rm -rf "$prefix"' EXIT
xvfb-run -a -s "-screen 0 800x600x24" "$here/screenshot-inner.sh" "$prefix" "$build/installer" "$out"
echo "wrote $out/pendrel-main.png and $out/pendrel-about.png"
