#!/usr/bin/env bash
# Builds the Debian source and binary packages from debian/ and checks them:
#   scripts/build-deb.sh [OUT]  -> OUT/ondrapel_<version>_<arch>.deb, .dsc, .changes
# OUT is build/deb unless given. The working tree (tracked and new files, not
# build/) is copied to OUT/ondrapel-<upstream>/, its upstream part (all but debian/) packed as
# the orig tarball, and dpkg-buildpackage builds the source (-S) and the binary
# (-b) packages there. lintian then checks both .changes (--pedantic): errors,
# warnings and pedantic tags fail, apart from the overrides in debian/, each
# with its reason; an override that silences nothing fails too. Last, the binary package's contents are checked.
# Install it with: sudo apt install ./build/deb/ondrapel_*.deb
# Its autopkgtest: scripts/autopkgtest.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
upstream=${version%-*}
out=$(mkdir -p "${1:-$here/build/deb}" && cd "${1:-$here/build/deb}" && pwd)
src=$out/ondrapel-$upstream
rm -rf "$src" "$out"/ondrapel_*
mkdir -p "$src"

# The tree as it is now, committed or not; without git, everything but build/.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do if [[ -e $f || -L $f ]]; then printf '%s\0' "$f"; fi; done |
    tar --null -T - -cf - | tar -xf - -C "$src"
else
  tar --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$src"
fi

# The orig tarball, the same bytes for the same tree: names sorted, owners
# and times fixed to the changelog's date.
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l debian/changelog -S Timestamp)
tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --exclude="ondrapel-$upstream/debian" -C "$out" -cf - "ondrapel-$upstream" |
  xz -6 >"$out/ondrapel_$upstream.orig.tar.xz"

cd "$src"
dpkg-buildpackage -us -uc -S
dpkg-buildpackage -us -uc -b
cd "$out"

arch=$(dpkg --print-architecture)
lintian --pedantic --display-info --fail-on error,warning,pedantic \
    "ondrapel_${version}_source.changes" "ondrapel_${version}_${arch}.changes" |
  tee "$out/ondrapel_lintian.txt"
# An override that silences nothing is only information to lintian, but it
# hides whatever later comes to match it, and lintian versions differ in what
# they raise: every override must be used on each release the package builds on.
if grep -E '^[A-Z]: .*: (unused|mismatched)-override ' "$out/ondrapel_lintian.txt"; then
  echo "build-deb: lintian overrides above silence nothing here" >&2
  exit 1
fi
python3 "$here/desktop/check_install.py" deb "$out/ondrapel_${version}_${arch}.deb"
ls -1 "$out"/ondrapel_"$version"*
