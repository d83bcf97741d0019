#!/usr/bin/env bash
# Checks that a fresh Debian 12 system runs the README's two commands: makes a
# minimal root (debootstrap --variant=minbase bookworm, git added), clones the
# current commit into it, and runs in it, as root, with /proc, /sys and /dev
# mounted and / a mount point:
#   ./run.sh count 2   until it has loaded processors 0 and 1, then ended
#   ./test.sh
# and prints how long each step took. Not part of ./test.sh: it downloads a
# whole system. Run as root:
#   scripts/fresh-debian-check.sh [WORK_DIR]     (default /var/tmp/heatspindle-fresh)
# MIRROR overrides the Debian mirror (default: the first of this machine's apt
# sources), KEEP=1 keeps the root afterwards.
#
# Everything runs in a mount and a PID namespace of its own: the mounts leave
# with it, and ending its first process (which the EXIT trap does) ends every
# process started inside, podman's daemons too.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-/var/tmp/heatspindle-fresh}
root="$work/root"

if [ "${1:-}" = --inside ]; then
  # In the namespaces: $2 the root, $3 the mirror, $4 the commit, $5 the repository.
  root=$2 mirror=$3 commit=$4 repo=$5
  step() { # NAME COMMAND...: runs it, prints how long it took, fails with it
    local start=$SECONDS status=0
    "${@:2}" || status=$?
    printf '== %s: %d min %02d s, exit status %d\n' "$1" $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)) "$status"
    return "$status"
  }
  quiet() { "$@" >"$root.debootstrap.log" 2>&1 || { tail -20 "$root.debootstrap.log"; return 1; }; }
  step "debootstrap" quiet debootstrap --variant=minbase --include=git bookworm "$root" "$mirror" || exit 1
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  # Its own /dev/shm, as a machine has: podman keeps its locks there.
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$root/dev/shm"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # This machine's own CA certificates, which ca-certificates adds to the
  # root's store when it is installed: the root then reaches the network as
  # this machine does (through a TLS-inspecting proxy, say).
  if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  fi
  git clone --quiet --no-hardlinks "$repo" "$root/root/heatspindle"
  git -C "$root/root/heatspindle" checkout --quiet --detach "$commit"
  echo "cloned $commit into $root/root/heatspindle"
  # The first command runs until it is stopped: it passes once processors 0
  # and 1 each carry one worker pinned to them; then its process group ends.
  cat >"$root/root/run-count-2.sh" <<'EOF'
#!/bin/bash
cd /root/heatspindle
setsid ./run.sh count 2 >/root/run.log 2>&1 &
launcher=$!
trap 'kill -KILL -- -$launcher 2>/dev/null' EXIT
for _ in $(seq 3600); do
  cpus=
  for stat in /proc/[0-9]*/stat; do
    { read -r pid _ _ ppid _ <"$stat"; } 2>/dev/null || continue
    [ "$ppid" = "$launcher" ] && cpus+="$(sed -n 's/^Cpus_allowed_list:\t//p' "/proc/$pid/status") "
  done
  if [ "$cpus" = "0 1 " ] || [ "$cpus" = "1 0 " ]; then
    echo "loaded: workers pinned to processors $cpus"
    kill -TERM -- -$launcher
    exit 0
  fi
  kill -0 "$launcher" 2>/dev/null || { echo "run.sh ended early:"; cat /root/run.log; exit 1; }
  sleep 1
done
echo "no two pinned workers within an hour:"
cat /root/run.log
exit 1
EOF
  chmod +x "$root/root/run-count-2.sh"
  inroot() {
    chroot "$root" /usr/bin/env -i HOME=/root TERM=dumb \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
  }
  status=0
  step "./run.sh count 2 (to 2 processors loaded)" inroot /root/run-count-2.sh || status=1
  step "./test.sh" inroot bash -c 'cd /root/heatspindle && ./test.sh' || status=1
  exit "$status"
fi

[ "$(id -u)" -eq 0 ] || { echo "run as root: debootstrap, chroot and mounts" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "debootstrap is not installed (apt-get install debootstrap)" >&2; exit 1; }
commit=$(git -C "$here" rev-parse HEAD)
[ -z "$(git -C "$here" status --porcelain --untracked-files=no)" ] ||
  echo "note: uncommitted changes are not checked, only $commit" >&2
if [ -z "${MIRROR:-}" ]; then
  MIRROR=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" && $2 ~ /debian\/?$/ && !found {print $2; found = 1}' || true)
  [ -n "$MIRROR" ] || MIRROR=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk '$1 == "URIs:" && $2 ~ /debian\/?$/ && !found {print $2; found = 1}' || true)
  [ -n "$MIRROR" ] || { echo "no Debian mirror in apt's sources: set MIRROR" >&2; exit 1; }
fi
[ ! -e "$root" ] || { echo "$root exists: remove it or give another WORK_DIR" >&2; exit 1; }
mkdir -p "$work"
echo "fresh Debian 12 root in $root from $MIRROR"

inner=
cleanup() {
  set +e
  # unshare ignores SIGTERM while it waits; ended, it takes the PID
  # namespace's first process with it, and that every process in there; with
  # the last one the mount namespace and its mounts go.
  if [ -n "$inner" ]; then
    kill -KILL "$inner" 2>/dev/null
    wait "$inner" 2>/dev/null
  fi
  if grep -q " $root[/ ]" /proc/self/mountinfo; then
    echo "mounts are left under $root: not removing it" >&2
  elif [ "${KEEP:-0}" != 1 ]; then
    rm -rf --one-file-system "$root" "$root.debootstrap.log"
    rmdir "$work" 2>/dev/null
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
start=$SECONDS
# --kill-child: when unshare itself ends, so does the PID namespace's init.
unshare --mount --propagation private --pid --fork --kill-child \
  "$here/scripts/fresh-debian-check.sh" --inside "$root" "$MIRROR" "$commit" "$here" &
inner=$!
status=0
wait "$inner" || status=$?
inner=
printf '== all: %d min %02d s, exit status %d\n' $(((SECONDS - start) / 60)) $(((SECONDS - start) % 60)) "$status"
exit "$status"
