#!/usr/bin/env bash
# Builds the Debian package from an optimised build without tests (the deb
# workflow preset) and checks it with lintian:
#   scripts/build-deb.sh          -> build/release/ondrapel_<version>_<arch>.deb
# Install it with: sudo apt install ./build/release/ondrapel_*.deb
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
rm -f build/release/ondrapel_*.deb
cmake --workflow --preset deb
deb=$(ls -1 "$PWD"/build/release/ondrapel_*.deb)
# Errors and warnings fail the build; a warning the package accepts is
# explained in desktop/lintian-overrides, which the package ships.
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb"
fi
echo "$deb"
