#!/usr/bin/env bash
# Installs the Debian packages of the given sets of packages.txt that are not
# yet installed; with no set named, all of them:
#   scripts/install-deps.sh run          # build and start the program
#   scripts/install-deps.sh run deb      # ... and build the Debian package
#   scripts/install-deps.sh              # everything, tests included
# When everything is present it touches nothing (no update, no reinstall).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
list="$here/packages.txt"

mapfile -t known < <(sed -nE 's/^\[([a-z]+)\].*/\1/p' "$list")
sets=("$@")
((${#sets[@]})) || sets=("${known[@]}")
for set in "${sets[@]}"; do
  [[ " ${known[*]} " == *" $set "* ]] || { echo "install-deps: no set [$set] in packages.txt (sets: ${known[*]})" >&2; exit 2; }
done

# The package names of the chosen sets: comments and blank lines dropped.
mapfile -t wanted < <(awk -v chosen=" ${sets[*]} " '
  { sub(/#.*/, ""); gsub(/^[ \t]+|[ \t]+$/, "") }
  /^\[[a-z]+\]$/ { set = substr($0, 2, length($0) - 2); next }
  $0 != "" && index(chosen, " " set " ") && !seen[$0]++ { print }' "$list")

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == installed ]] || missing+=("$pkg")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo=(sudo)
fi
apt=("${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
