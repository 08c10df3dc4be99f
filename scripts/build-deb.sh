#!/usr/bin/env bash
# Builds the Debian package from an optimised build and checks it with lintian:
#   scripts/build-deb.sh          -> build/release/ondrapel_<version>_<arch>.deb
# Install it with: sudo apt install ./build/release/ondrapel_*.deb
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
cmake --preset release
# Only what the package holds: the program, its notes and the desktop files.
cmake --build --preset release --target Ondrapel note_files desktop_files
cd build/release
rm -f ondrapel_*.deb
cpack -G DEB
deb=$(ls -1 "$PWD"/ondrapel_*.deb)
# Errors and warnings fail the build; a warning the package accepts is
# explained in desktop/lintian-overrides, which the package ships.
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb"
fi
echo "$deb"
