#!/usr/bin/env bash
# Makes this machine start aarch64 programs through QEMU user mode: mounts
# binfmt_misc when it is not mounted and registers qemu-user-static's aarch64
# handler when there is none. Other handlers are left as they are. The handler
# is registered as Debian's qemu-user-static defines it (flags F: the
# interpreter is opened now, so containers and other mount namespaces can use
# it too) and stays registered, as the package itself would leave it.
# Fails with the reason when neither is possible.
set -euo pipefail
die() {
  echo "ensure-binfmt.sh: $*" >&2
  exit 1
}
misc=/proc/sys/fs/binfmt_misc
definition=/usr/lib/binfmt.d/qemu-aarch64.conf
if [ ! -e "$misc/register" ]; then
  grep -qw binfmt_misc /proc/filesystems || die "this kernel has no binfmt_misc: aarch64 programs cannot be run"
  mount -t binfmt_misc binfmt_misc "$misc" 2>/dev/null ||
    die "binfmt_misc is not mounted at $misc and cannot be mounted here (root: $(id -u))"
fi
[ "$(cat "$misc/status")" = enabled ] || die "binfmt_misc is disabled ($misc/status)"
if [ ! -e "$misc/qemu-aarch64" ]; then
  [ -r "$definition" ] || die "no $definition: install qemu-user-static"
  line=$(grep -v '^#' "$definition")
  interpreter=$(cut -d: -f7 <<<"$line")
  [ -x "$interpreter" ] || die "the interpreter $interpreter of $definition is missing"
  printf '%s' "$line" >"$misc/register" 2>/dev/null ||
    die "cannot register the aarch64 handler in $misc/register (root: $(id -u))"
fi
[ "$(head -n 1 "$misc/qemu-aarch64")" = enabled ] || die "the aarch64 handler $misc/qemu-aarch64 is disabled"
grep -q '^flags: .*F' "$misc/qemu-aarch64" ||
  echo "ensure-binfmt.sh: the aarch64 handler lacks flag F: containers cannot find its interpreter" >&2
exit 0
