#!/usr/bin/env bash
# Runs the program's tests in QEMU guests (TCG) that boot Debian 12's own
# kernel under systemd with a pure cgroup v2, one guest per machine shape.
#   tests/vm/run.sh [BOOT...]      every boot of the table below by default
# The guest (Debian 12 root image, kernel, initrd) is built once and cached,
# keyed by its package list and build script: in $HEATSPINDLE_VM_CACHE when
# set, else in build/vm. The source tree (with build/native, the program and
# its test binaries) is shared into the guest read-only at its own path;
# results come back through a second share, build/vm/results/BOOT.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# QEMU, its vCPU threads and the host side of a boot (the peer guest's busy
# loop) run in a cgroup of the highest CPU weight (weighted.sh): other work on
# this machine does not take the guests' CPUs, and the guests' soaks judge
# what the guests do.
[ -n "${HEATSPINDLE_WEIGHTED:-}" ] || exec bash "$here/../weighted.sh" -- bash "$0" "$@"
repo=$(cd "$here/../.." && pwd)
build=${HEATSPINDLE_BUILD:-$repo/build/native}
build=$(cd "$build" && pwd) || exit 1
case $build in "$repo"/*) ;; *) echo "the build folder must be inside $repo" >&2; exit 1 ;; esac

# A boot whose disk is "kept" has a second disk, /dev/vdb (ext4, made fresh
# for the boot), that the guest keeps across its own resets: the guest is
# booted again after a reset (no -no-reboot) until it powers itself off.
# boot      guest script  -cpu                    -smp                            memory  limit (s)  disk
table="
v2          v2            max                     8                               2048    1500       -
wide        wide          max                     72                              4096    1500       -
smt         smt           max,vendor=GenuineIntel 8,sockets=1,cores=4,threads=2   2048    900        -
smt-2s      smt           max,vendor=GenuineIntel 8,sockets=2,cores=2,threads=2   2048    900        -
podman      podman        max                     4                               3072    1800       -
peer        peer          max                     4                               2048    600        -
mce         mce           max,vendor=GenuineIntel 4                               2048    600        -
reset       reset         max                     2                               1024    600        kept
"

key=$(cat "$here/guest-packages.txt" "$here/build-guest.sh" | sha256sum | cut -c1-16)
cache=${HEATSPINDLE_VM_CACHE:-$repo/build/vm}
guest=$cache/guest-$key
if [ ! -f "$guest/root.img" ]; then
  mkdir -p "$cache"
  echo "vm: building the guest into $guest" >&2
  started=$SECONDS
  "$here/build-guest.sh" "$guest" || { echo "vm: the guest build failed" >&2; exit 1; }
  for old in "$cache"/guest-*; do [ "$old" = "$guest" ] || rm -rf --one-file-system "$old"; done
  echo "vm: guest built in $((SECONDS - started)) s" >&2
fi

qemu_pid=''
spinner_pid=''
kept_disk=''
# Each guest's QEMU monitor, on a socket of its own for the host side of a
# boot (host-mce.sh puts machine-check errors into the guest's vCPUs by it).
monitors=$(mktemp -d "${TMPDIR:-/tmp}/heatspindle-vm-monitor.XXXXXX") || exit 1
monitor=''
trap '[ -n "$spinner_pid" ] && kill -KILL "$spinner_pid" 2>/dev/null; [ -n "$qemu_pid" ] && kill -KILL "$qemu_pid" 2>/dev/null; [ -n "$kept_disk" ] && rm -f "$kept_disk"; rm -rf "$monitors"' EXIT
trap 'exit 130' INT TERM

# A boot whose guest script has a host side, host_SCRIPT, is asked
#   needs OUT  whether it can run on this host (else sets skip_reason, fails)
#   start OUT  once its QEMU runs; tick OUT every second; end OUT once it ended.
skip_reason=
# shellcheck source=tests/vm/host-peer.sh
source "$here/host-peer.sh"
# shellcheck source=tests/vm/host-mce.sh
source "$here/host-mce.sh"

# The guest kernel's first report of a stall or a bug in CONSOLE, with the
# lines before it: where a hung guest first went wrong.
console_notes() {
  grep -a -m1 -B4 -E 'soft lockup|rcu: INFO|rcu_.* detected stalls|hung_task|BUG:|Kernel panic' "$1" 2>/dev/null
}

# boot NAME SCRIPT CPU SMP MEMORY LIMIT DISK: one guest from power-on to power-off.
boot() {
  local name=$1 script=$2 cpu=$3 smp=$4 memory=$5 limit=$6 disk=$7
  local out=$repo/build/vm/results/$name
  rm -rf "$out" && mkdir -p "$out"
  local share=local,security_model=none
  local started=$SECONDS attempt qemu_status step=:
  if declare -F "host_$script" >/dev/null; then
    step=host_$script
    if ! "$step" needs "$out"; then
      echo "vm: $name: skipped, it cannot run here: $skip_reason"
      return 0
    fi
  fi
  # QEMU 7.2's multi-threaded TCG itself segfaults now and then early in a
  # boot (seen once in the guest kernel's PCI scan, on 2 host CPUs), and once
  # a guest kernel stalled in its boot, every CPU but one spinning in
  # multi_cpu_stop for the one that never came, until the limit killed it.
  # A boot that fails either way before the guest's script has started (no
  # kernel in its results; that takes 15 to 50 s) is booted once more, and
  # said so; any other end of the guest counts as it is.
  local booted=300 retry
  for attempt in 1 2; do
    local reboot=-no-reboot kept=()
    if [ "$disk" = kept ]; then
      kept_disk=$(mktemp "${TMPDIR:-/tmp}/heatspindle-vm-$name.XXXXXX") &&
        truncate -s 256M "$kept_disk" && mkfs.ext4 -q -L kept "$kept_disk" ||
        { echo "vm: $name: cannot make its kept disk" >&2; return 1; }
      reboot=
      kept=(-drive "file=$kept_disk,if=virtio,format=raw")
    fi
    monitor=$monitors/$name.$attempt
    qemu-system-x86_64 -accel tcg,thread=multi -cpu "$cpu" -machine pc -smp "$smp" -m "$memory" \
      -name "$name,debug-threads=on" -display none -vga none -monitor "unix:$monitor,server=on,wait=off" -serial "file:$out/console" -nic none $reboot \
      -kernel "$guest/vmlinuz" -initrd "$guest/initrd.img" \
      -append "root=/dev/vda rw console=ttyS0 panic=-1 hs.run=$script hs.build=$repo" \
      -drive "file=$guest/root.img,if=virtio,format=raw,snapshot=on" "${kept[@]}" \
      -virtfs "$share,path=$here,mount_tag=vm,readonly=on" \
      -virtfs "$share,path=$out,mount_tag=out" \
      -virtfs "$share,path=$repo,mount_tag=build,readonly=on" &
    qemu_pid=$!
    "$step" start "$out"
    retry=
    while kill -0 "$qemu_pid" 2>/dev/null && [ $((SECONDS - started)) -lt "$limit" ]; do
      if [ ! -s "$out/kernel" ] && [ $((SECONDS - started)) -ge "$booted" ]; then
        retry="its kernel had not started the guest's script after $booted s"
        break
      fi
      "$step" tick "$out"
      sleep 1
    done
    if kill -0 "$qemu_pid" 2>/dev/null; then
      kill -KILL "$qemu_pid"
      echo "FAIL: $name: ${retry:-the guest did not power off within $limit s}" >>"$out/log"
    fi
    wait "$qemu_pid" 2>/dev/null
    qemu_status=$?
    qemu_pid=
    [ -n "$kept_disk" ] && rm -f "$kept_disk"
    kept_disk=
    "$step" end "$out"
    case $qemu_status in
    132 | 134 | 135 | 139)  # SIGILL, SIGABRT, SIGBUS, SIGSEGV
      [ -e "$out/status" ] || [ -e "$out/log" ] || retry="QEMU itself ended with status $qemu_status" ;;
    esac
    [ "$attempt" = 1 ] && [ -n "$retry" ] || break
    echo "vm: $name: $retry, $((SECONDS - started)) s after power-on, before the guest reported; booting it once more" >&2
    console_notes "$out/console" | sed "s/^/vm: $name: first boot's console: /" >&2
    rm -rf "$out" && mkdir -p "$out"
    started=$SECONDS
  done
  local status
  status=$(cat "$out/status" 2>/dev/null || echo "none")
  sed "s/^/$name: /" "$out/log" 2>/dev/null
  echo "vm: $name (-cpu $cpu -smp $smp, kernel $(cat "$out/kernel" 2>/dev/null)): status $status," \
    "$((SECONDS - started)) s power-on to power-off"
  [ "$status" = 0 ] && return 0
  console_notes "$out/console" | sed "s/^/$name console: /"
  tail -n 20 "$out/console" | sed "s/^/$name console: /"
  return 1
}

failed=()
while read -r name script cpu smp memory limit disk; do
  [ -n "$name" ] || continue
  if [ $# -gt 0 ] && ! printf '%s\n' "$@" | grep -qx "$name"; then continue; fi
  boot "$name" "$script" "$cpu" "$smp" "$memory" "$limit" "$disk" || failed+=("$name")
done <<<"$table"
[ ${#failed[@]} -eq 0 ] || { echo "vm: failed: ${failed[*]}" >&2; exit 1; }
