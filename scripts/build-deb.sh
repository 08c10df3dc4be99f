#!/usr/bin/env bash
# Builds the Debian package from an optimised build:
#   scripts/build-deb.sh          -> build/release/ondrapel_<version>_<arch>.deb
# Install it with: sudo apt install ./build/release/ondrapel_*.deb
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
cmake --preset release
cmake --build --preset release
cd build/release
cpack -G DEB
ls -1 "$PWD"/ondrapel_*.deb
