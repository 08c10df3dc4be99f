#!/usr/bin/env bash
# The Debian 13 lane: the project as a Debian 13 ("trixie") user meets it, run
# from a Debian 12 host. A Debian 13 root is made once with mmdebstrap from
# Debian's archive and kept outside the clone, so later runs (and CI on the
# same machine) reuse it; it is made afresh when packages.txt or the recipe
# (make_root) changes. The project's own scripts/install-deps.sh installs into
# it, as a user would, then the dev build runs there with every label but fuzz (the
# fuzzer is built by the same clang 19 on the host, whose lane runs it).
#
#   scripts/debian13.sh                 make or reuse the root, run the lane
#   scripts/debian13.sh prepare         only make the root and install into it
#   scripts/debian13.sh run CMD [ARG..] one command in the root, in the project
#                                       (/src/ondrapel-<hash of this clone's path>)
#   scripts/debian13.sh shell           a shell there
#
# Tests run in network, IPC, UTS, PID and mount namespaces of their own: their
# X, Wayland, D-Bus and sound servers (abstract sockets included) never meet
# the host's or another job's, and no process of theirs outlives the lane.
#   ONDRAPEL_DEBIAN13_CACHE  where roots are kept (/var/cache/ondrapel)
#   ONDRAPEL_DEBIAN_MIRROR   the archive (http://deb.debian.org/debian)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "debian13: needs root or sudo (chroot, namespaces)" >&2; exit 1; }
  exec sudo --preserve-env=ONDRAPEL_DEBIAN13_CACHE,ONDRAPEL_DEBIAN_MIRROR bash "$0" "$@"
fi

cache=${ONDRAPEL_DEBIAN13_CACHE:-/var/cache/ondrapel}
mirror=${ONDRAPEL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
# Each clone has a folder (and build tree) of its own in the root, so one
# clone's build is never taken for another's.
project=/src/ondrapel-$(printf '%s' "$here" | sha256sum | cut -c1-8)

log() { printf 'debian13: %s\n' "$*" >&2; }

# apt's own update and install inside the root, with the host's network; the
# root's services are never started (policy-rc.d), as in any build chroot.
in_root_online() { # in_root_online DIR COMMAND...
  unshare --mount --fork -- bash -euc '
    root=$1; shift
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    exec chroot "$root" env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
      PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"
  ' _ "$@"
}

make_root() {
  command -v mmdebstrap >/dev/null || {
    log "installing mmdebstrap"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap
  }
  mkdir -p "$cache"
  local stale
  for stale in "$cache"/debian13-*; do
    [[ -e $stale && $stale != "$root" ]] && { log "removing the outdated root $stale"; rm -rf --one-file-system "$stale"; }
  done
  log "making the Debian 13 root $root from $mirror"
  rm -rf --one-file-system "$root.part"
  mmdebstrap --quiet --variant=apt --include=iproute2,git,ca-certificates \
    --components=main trixie "$root.part" "$mirror" "deb $mirror trixie-updates main"
  printf '#!/bin/sh\nexit 101\n' >"$root.part/usr/sbin/policy-rc.d"
  chmod 755 "$root.part/usr/sbin/policy-rc.d"
  # Every package of packages.txt before the root takes its name, so a run
  # cut short mid-install leaves only a .part that the next run starts over.
  mkdir -p "$root.part/opt/ondrapel-deps/scripts"
  cp "$here/packages.txt" "$root.part/opt/ondrapel-deps/"
  cp "$here/scripts/install-deps.sh" "$root.part/opt/ondrapel-deps/scripts/"
  in_root_online "$root.part" bash /opt/ondrapel-deps/scripts/install-deps.sh
  mv "$root.part" "$root"
}

# The project as it is now, committed or not, without its build trees; the
# root's own build/ is kept, so a second run builds only what changed.
sync_project() {
  local dest=$root$project
  mkdir -p "$dest"
  find "$dest" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
  if git -C "$here" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$here" ls-files -z --cached --others --exclude-standard |
      (cd "$here" && while IFS= read -r -d '' f; do if [[ -e $f || -L $f ]]; then printf '%s\0' "$f"; fi; done) |
      tar -C "$here" --null -T - -cf - | tar -C "$dest" -xf -
    cp -a "$here/.git" "$dest/.git"
  else
    tar -C "$here" --exclude=./build -cf - . | tar -C "$dest" -xf -
  fi
}

# A command in the root, cut off from the host: loopback only, its own IPC,
# PIDs (killed with the lane), /tmp, /run and /dev/shm.
in_root_isolated() {
  unshare --net --ipc --uts --pid --mount --fork --kill-child -- bash -euc '
    root=$1 project=$2; shift 2
    mount --make-rprivate /
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    mount --rbind /sys "$root/sys"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    # What systemd-tmpfiles makes at boot on a Debian system: the X servers
    # XWayland compositors start (mutter 48) refuse a /tmp without them.
    mkdir -m 1777 "$root/tmp/.X11-unix" "$root/tmp/.ICE-unix"
    mount -t tmpfs -o mode=755 tmpfs "$root/run"
    hostname ondrapel-debian13
    exec chroot "$root" env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
      PATH=/usr/sbin:/usr/bin:/sbin:/bin bash -euc "ip link set lo up; cd $project; exec \"\$@\"" _ "$@"
  ' _ "$root" "$project" "$@"
}

# The root is named by what makes it: packages.txt and make_root itself.
key=$( (declare -f make_root; cat "$here/packages.txt") | sha256sum | cut -c1-12)
root=$cache/debian13-$key
# One run at a time in the cache: a second one waits for the first.
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
[[ -d $root ]] || make_root
sync_project
log "installing the project's packages with its own scripts/install-deps.sh"
in_root_online "$root" bash "$project/scripts/install-deps.sh"

case ${1:-lane} in
  prepare) ;;
  lane)
    start=$(date +%s)
    log "running the dev workflow (every label but fuzz) in $root"
    in_root_isolated cmake --workflow --preset debian13
    log "passed in $(($(date +%s) - start)) s"
    ;;
  run)
    shift
    in_root_isolated "$@"
    ;;
  shell) in_root_isolated bash -i ;;
  *) echo "usage: scripts/debian13.sh [lane | prepare | run CMD [ARG...] | shell]" >&2; exit 2 ;;
esac
