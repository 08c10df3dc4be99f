#!/usr/bin/env bash
# Runs the package's autopkgtest (debian/tests) on the package make deb built:
#   scripts/autopkgtest.sh                 # on this machine (the null runner)
#   scripts/autopkgtest.sh -- qemu IMAGE   # or any other autopkgtest runner
# The null runner installs the package and the test's dependencies on this
# machine, so it needs root; the test then runs the end-to-end test against
# the installed package, with an X server and a sound server of its own.
# What the test leaves (recordings, logs) lands in build/autopkgtest.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=$here/build/deb
version=$(dpkg-parsechangelog -l "$here/debian/changelog" -S Version)
deb=$out/ondrapel_${version}_$(dpkg --print-architecture).deb
dsc=$out/ondrapel_$version.dsc
[[ -f $deb && -f $dsc ]] || { echo "autopkgtest: build the package first (make deb)" >&2; exit 2; }
runner=("$@")
((${#runner[@]})) || runner=(-- null)
rm -rf "$here/build/autopkgtest"
exec autopkgtest --output-dir "$here/build/autopkgtest" "$deb" "$dsc" "${runner[@]}"
