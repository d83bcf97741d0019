#!/usr/bin/env bash
# Builds the Debian 12 test guest into DIR (created; must not exist): a root
# file system image, Debian's kernel and its initrd. The guest has no network;
# at boot its one service mounts the host's shares, runs the guest script that
# the kernel command line names, and powers the machine off, on every path.
# Usage: build-guest.sh DIR   (as root; debootstrap fetches from apt's mirror)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
[ "$(id -u)" -eq 0 ] || { echo "building the guest takes root (debootstrap)" >&2; exit 1; }

# The Debian mirror that apt here is configured with, unless one is given.
mirror=${HEATSPINDLE_VM_MIRROR:-$(
  { grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}'
    grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list | awk '{print $2}'; } |
    grep -v -e security -e '^$' | grep '/debian/\?$' | sed -n 1p || true
)}
[ -n "$mirror" ] || { echo "no Debian mirror in apt's sources; set HEATSPINDLE_VM_MIRROR" >&2; exit 1; }

work=$(mktemp -d "${out%/}.building.XXXXXX")
log=${out%/}.build.log
trap 'exit 1' INT TERM
trap 'umount -R "$work/root/proc" "$work/root/sys" "$work/root/dev" 2>/dev/null || true; rm -rf --one-file-system "$work"' EXIT
root=$work/root
# Debootstrap's base, then the packages through apt, which orders their setup.
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$log" 2>&1 || { tail -n 30 "$log" >&2; exit 1; }
mount -t proc proc "$root/proc" && mount -t sysfs sys "$root/sys" && mount --bind /dev "$root/dev"
cp /etc/resolv.conf "$root/etc/resolv.conf"
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d" && chmod 755 "$root/usr/sbin/policy-rc.d"
if ! DEBIAN_FRONTEND=noninteractive chroot "$root" sh -c 'apt-get update -qq &&
    apt-get install -y -qq --no-install-recommends "$@"' sh \
    $(grep -v -e '^#' -e '^$' "$here/guest-packages.txt") >>"$log" 2>&1; then
  tail -n 30 "$log" >&2
  exit 1
fi
umount "$root/proc" "$root/sys" "$root/dev"
rm -f "$root/usr/sbin/policy-rc.d" "$root/etc/resolv.conf"
echo heatspindle-guest >"$root/etc/hostname"
echo '/dev/vda / ext4 rw,noatime 0 1' >"$root/etc/fstab"
# Nothing in the guest waits for time, updates, a network or a login.
for unit in apt-daily.timer apt-daily-upgrade.timer e2scrub_all.timer e2scrub_reap.service fstrim.timer \
  systemd-networkd-wait-online.service getty.target serial-getty@ttyS0.service \
  podman-auto-update.timer podman-restart.service; do
  ln -sf /dev/null "$root/etc/systemd/system/$unit"
done
cat >"$root/usr/local/sbin/heatspindle-guest" <<'SCRIPT'
#!/bin/bash
# Mounts the host's shares and runs the guest script named by hs.run= on the
# kernel command line; its output and status go to the output share.
set -u
for word in $(cat /proc/cmdline); do
  case $word in hs.run=*) run=${word#hs.run=} ;; hs.build=*) build=${word#hs.build=} ;; esac
done
mkdir -p /mnt/vm /mnt/out "$build"
# The 9p transport takes its virtio devices as udev loads it, which may come
# after this unit starts: a mount before then finds "no channels available".
# Wait (up to a minute) until each share's tag is there.
modprobe 9pnet_virtio 2>/dev/null
for _ in $(seq 600); do
  tags=" $(cat /sys/bus/virtio/drivers/9pnet_virtio/virtio*/mount_tag 2>/dev/null | tr '\0' ' ') "
  [[ $tags == *" vm "* && $tags == *" out "* && $tags == *" build "* ]] && break
  sleep 0.1
done
opts=trans=virtio,version=9p2000.L,msize=262144
mount -t 9p -o "$opts,ro" vm /mnt/vm && mount -t 9p -o "$opts" out /mnt/out &&
  mount -t 9p -o "$opts,ro,cache=loose" build "$build" || exit 1
uname -r >/mnt/out/kernel
status=0
HEATSPINDLE_BUILD=$build bash /mnt/vm/guest/"$run".sh >/mnt/out/log 2>&1 || status=$?
echo "$status" >/mnt/out/status
sync
SCRIPT
chmod 755 "$root/usr/local/sbin/heatspindle-guest"
cat >"$root/etc/systemd/system/heatspindle-guest.service" <<'UNIT'
[Unit]
Description=Heatspindle guest run
After=local-fs.target systemd-udevd.service
SuccessAction=poweroff-force
FailureAction=poweroff-force
[Service]
Type=oneshot
ExecStart=/usr/local/sbin/heatspindle-guest
StandardOutput=journal+console
[Install]
WantedBy=multi-user.target
UNIT
ln -sf /etc/systemd/system/heatspindle-guest.service "$root/etc/systemd/system/multi-user.target.wants/"
rm -rf "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*

mkdir "$work/guest"
cp "$root"/boot/vmlinuz-* "$work/guest/vmlinuz"
cp "$root"/boot/initrd.img-* "$work/guest/initrd.img"
truncate -s 4G "$work/guest/root.img"
mkfs.ext4 -q -L root -d "$root" "$work/guest/root.img"
mv "$work/guest" "$out"
