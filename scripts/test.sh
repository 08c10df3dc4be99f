#!/usr/bin/env bash
# make test after the format check: both lanes, then the sanitizer suites.
#   1. the Debian 13 root is made (or brought up to date) in the background,
#      where it mostly waits on the archive, while the host builds; the
#      host's tests wait for it, so its install never runs beside them;
#   2. the host lane (Debian 12): the lock annotations, the dev build and
#      every label;
#   3. the Debian 13 lane (scripts/debian13.sh): the dev build and every label
#      but fuzz, in namespaces of its own;
#   4. asan (unit, gui) and tsan (unit, audio), on the host only.
# A failed step does not stop the others (a build failure stops what needs
# that build): the summary at the end gives each step's result and time, and
# the run fails if any step did.
set -uo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
started=$(date +%s)
summary=()
failed=0

step() { # step NAME COMMAND...
  local name=$1 began=$SECONDS result=passed
  shift
  printf '\n== test: %s (%d s in)\n' "$name" $(($(date +%s) - started))
  "$@" || { result=FAILED; failed=1; }
  summary+=("$(printf '%-44s %-6s %5d s' "$name" "$result" $((SECONDS - began)))")
  [[ $result == passed ]]
}

waitPrepared() {
  wait "$prepare" && return 0
  tail -n 40 build/debian13-prepare.log
  echo "test: the Debian 13 root could not be made; see build/debian13-prepare.log" >&2
  return 1
}

# Not root: sudo asks now, not in the middle of the build's output.
if [[ $(id -u) -ne 0 ]] && command -v sudo >/dev/null; then
  sudo -v
fi
# In a session of its own, so stopping the run stops its mmdebstrap and apt.
setsid bash scripts/debian13.sh prepare >build/debian13-prepare.log 2>&1 &
prepare=$!
trap 'kill -- -$prepare 2>/dev/null || true' EXIT

step "host: lock annotations (threadsafety)" cmake --workflow --preset threadsafety
step "host: dev build" bash -c 'cmake --preset dev && cmake --build --preset dev'
built=$?
step "Debian 13: root (build/debian13-prepare.log)" waitPrepared
prepared=$?
trap - EXIT
if ((built == 0)); then
  step "host: every label (dev)" ctest --preset dev
fi
if ((prepared == 0)); then
  step "Debian 13: dev build, every label but fuzz" bash scripts/debian13.sh lane
fi
step "host: asan (unit, gui)" cmake --workflow --preset asan
step "host: tsan (unit, audio)" cmake --workflow --preset tsan

printf '\n== test: summary (%d s in all)\n' $(($(date +%s) - started))
printf '%s\n' "${summary[@]}"
exit $failed
