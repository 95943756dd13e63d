#!/usr/bin/env bash
# Instructions per sample of each run of bench_sigvox_vs_spandsp, counted by callgrind inside
# the detector's entry point only (one pass of the signal, no timing loop).
#   bench/compare_callgrind.sh BUILD_DIR [NAME_REGEX]
set -euo pipefail
build=${1:?build folder}
pattern=${2:-.}
prog="$build/bench/bench_sigvox_vs_spandsp"
[ -x "$prog" ] || { echo "no $prog: build bench_sigvox_vs_spandsp first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
entry_of() {
  case "$1" in
    sigvox/dtmf*) echo dtmf_rcv ;;
    sigvox/callerid*) echo callerid_rcv ;;
    sigvox/tone*) echo tone_rcv ;;
    spandsp/dtmf_rx*) echo dtmf_rx ;;
    spandsp/adsi_rx*) echo adsi_rx ;;
    spandsp/super_tone_rx*) echo super_tone_rx ;;
  esac
}
printf '%-40s %14s %10s\n' run instructions per_sample
for name in $("$prog" --benchmark_list_tests | sed 's|/iterations:1$||' | grep -E -- "$pattern"); do
  entry=$(entry_of "$name")
  line=$(valgrind --tool=callgrind --callgrind-out-file="$out/cg" --toggle-collect="$entry" \
           "$prog" --one-pass="$name" 2>"$out/log" | grep ' samples, ')
  samples=$(echo "$line" | sed 's/.*: \([0-9]*\) samples.*/\1/')
  ir=$(grep -E '^(summary|totals):' "$out/cg" | head -1 | awk '{print $2}')
  printf '%-40s %14s %10.1f\n' "$name" "$ir" "$(echo "$ir / $samples" | bc -l)"
done
