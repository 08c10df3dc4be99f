#!/usr/bin/env bash
# make test after the format check: both lanes, then the sanitizer suites.
#   1. the Debian 13 root is made (or brought up to date) in the background,
#      where it mostly waits on the archive, while the host builds;
#   2. the host lane (Debian 12): the lock annotations, the dev build and
#      every label;
#   3. the Debian 13 lane (scripts/debian13.sh): the dev build and every label
#      but fuzz, in namespaces of its own;
#   4. asan (unit, gui) and tsan (unit, audio), on the host only.
# Each step prints its time; the first failure stops the run.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
started=$(date +%s)
step() { printf '\n== test: %s (%d s in)\n' "$*" $(($(date +%s) - started)); }

bash scripts/debian13.sh prepare >build/debian13-prepare.log 2>&1 &
prepare=$!
trap 'kill $prepare 2>/dev/null || true' EXIT

step "host lane: lock annotations (threadsafety)"
cmake --workflow --preset threadsafety
step "host lane: dev build"
cmake --preset dev
cmake --build --preset dev
step "waiting for the Debian 13 root (build/debian13-prepare.log)"
if ! wait $prepare; then
  tail -n 40 build/debian13-prepare.log
  echo "test: the Debian 13 root could not be made; see build/debian13-prepare.log" >&2
  exit 1
fi
trap - EXIT
step "host lane: every label"
ctest --preset dev
step "Debian 13 lane"
bash scripts/debian13.sh lane
step "host lane: asan"
cmake --workflow --preset asan
step "host lane: tsan"
cmake --workflow --preset tsan
step "both lanes passed"
