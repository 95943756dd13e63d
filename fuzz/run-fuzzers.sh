#!/usr/bin/env bash
# ./run fuzz: builds every fuzz target with clang (AddressSanitizer, UndefinedBehaviorSanitizer,
# libFuzzer), runs them side by side for the given seconds each, then measures the line coverage
# of the driver and the library that the corpora reach.
#   fuzz/run-fuzzers.sh <source tree> <seconds>
# Corpora and crashing inputs live outside the source tree, under $ZQ_FUZZ_DIR (default
# ~/.cache/zqvoice-fuzz): corpus/<target>/ (seeded from fuzz/corpus/<target>/ of the tree) and
# artifacts/<target>/. An input kept for good goes into fuzz/corpus/<target>/ of the tree, named
# after what it found. The builds go to $ZQ_FUZZ_BUILD (default build-fuzz in the tree) and the
# same name with -cov.
set -euo pipefail
tree=$1
seconds=$2
jobs=$(nproc 2>/dev/null || echo 2)
work=${ZQ_FUZZ_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zqvoice-fuzz}
targets=(sigvox_calls sigvox_streams kmdf_machine wdm_machine)
build=${ZQ_FUZZ_BUILD:-$tree/build-fuzz}
cov=$build-cov
case "$(realpath -m "$work")/" in
  "$(realpath "$tree")"/*) echo "ZQ_FUZZ_DIR must lie outside the source tree" >&2; exit 2 ;;
esac

configure() {  # configure DIR [cmake args...]: anew each time, so targets added since are there
  local dir=$1; shift
  if [ -f "$dir/CMakeCache.txt" ]; then
    cmake "$dir" >/dev/null
  else
    cmake -S "$tree" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWINDOWS_CROSS=OFF \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "$@" >/dev/null
  fi
}

echo "== building the fuzzers (clang, log: $build/build.log)"
configure "$build" -DSANITIZE=address -DZQ_FUZZ=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link
cmake --build "$build" -j "$jobs" --target "${targets[@]/%/_fuzzer}" >"$build/build.log" 2>&1 ||
  { tail -40 "$build/build.log"; exit 1; }

echo "== fuzzing ${#targets[@]} targets for ${seconds}s each (corpora under $work)"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/corpus/$t" "$work/artifacts/$t"
  cp -n "$tree/fuzz/corpus/$t/"* "$work/corpus/$t/" 2>/dev/null || true
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/${t}_fuzzer" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=6144 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/$t/" "$work/corpus/$t" >"$work/$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then status=ok; else status="FOUND SOMETHING (see $work/$t.log)"; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$t.log" | tail -1)
  echo "$t: ${runs:-?} inputs run (${rate:-?}/s), corpus $(ls "$work/corpus/$t" | wc -l) inputs: $status"
done
found=$(find "$work/artifacts" -type f | wc -l)
[ "$found" -eq 0 ] || { echo "inputs that failed (keep them in fuzz/corpus/<target>/ once fixed):"; find "$work/artifacts" -type f; }

echo "== line coverage of the corpora (clang source-based coverage, log: $cov/build.log)"
configure "$cov" \
  "-DCMAKE_C_FLAGS=-fprofile-instr-generate -fcoverage-mapping" \
  "-DCMAKE_CXX_FLAGS=-fprofile-instr-generate -fcoverage-mapping"
cmake --build "$cov" -j "$jobs" --target "${targets[@]/%/_replay}" >"$cov/build.log" 2>&1 ||
  { tail -40 "$cov/build.log"; exit 1; }
rm -rf "$work/profiles"
mkdir -p "$work/profiles"
objects=("$cov/fuzz/${targets[0]}_replay")
for t in "${targets[@]}"; do
  LLVM_PROFILE_FILE="$work/profiles/$t-%p.profraw" "$cov/fuzz/${t}_replay" "$work/corpus/$t" \
    >/dev/null 2>"$work/$t-replay.log" || echo "$t: the replay of its corpus failed (see $work/$t-replay.log)"
  [ "$t" = "${targets[0]}" ] || objects+=(-object "$cov/fuzz/${t}_replay")
done
llvm-profdata merge -sparse "$work"/profiles/*.profraw -o "$work/profiles/all.profdata"
lib=$(find "$cov/signal" -name 'libsigvox.so*' -type f | head -1)
for part in driver_kmdf/src driver_wdm/src signal/src; do
  line=$(llvm-cov report "${objects[@]}" -object "$lib" -instr-profile="$work/profiles/all.profdata" \
         "$tree/$part" 2>/dev/null | grep '^TOTAL' || true)
  # TOTAL regions missed cover functions missed executed lines missed cover [branches ...]
  echo "$part: line coverage $(echo "$line" | awk '{print $10 " (" $8 - $9 " of " $8 " lines)"}')"
done
exit $failed
