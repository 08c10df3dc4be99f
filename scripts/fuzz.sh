#!/usr/bin/env bash
# Builds the note-file fuzzer with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build/fuzz and runs it over the seed corpus.
#
#   scripts/fuzz.sh [seconds] [libFuzzer options...]
#
# New inputs go to build/fuzz/corpus, never into fuzz/corpus; an input that
# fails is written to build/fuzz/artifacts/ and the script exits non-zero.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
shift || true
build="$root/build/fuzz"
instrument="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS="$instrument" -DCMAKE_CXX_FLAGS="$instrument" \
    -DONDRAPEL_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzz_note_file

mkdir -p "$build/corpus" "$build/artifacts"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
# Each fuzzing process writes its note files into a folder of its own under a
# private temporary folder, removed however the run ends: a process that
# aborts on a failing input never gets to remove its own.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ondrapel-fuzz-run-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
status=0
"$build/bin/fuzz_note_file" \
    -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
    "$@" "$build/corpus" "$root/fuzz/corpus" || status=$?
exit "$status"
