#!/bin/sh
# Non-ASCII arguments from a Linux shell through Wine: Wine reads them in the
# character set of LC_ALL's glibc locale (LOCPATH: the build's own locales),
# and the program echoes each in its culture's ANSI code page.
set -u
wine=$1
exe=$2
out=$(mktemp)
want=$(mktemp)
trap 'rm -f "$out" "$want"' EXIT
failed=0
# expect LOCALE ARGUMENT ECHO: ECHO as printf(1) octal escapes.
expect() {
  LC_ALL=$1 "$wine" "$exe" cores "$2" >"$out" 2>/dev/null
  status=$?
  printf "Unknown core number \"$3\", ignore it.\r\nNo valid core, exit.\r\n" >"$want"
  if [ "$status" -ne 254 ] || ! cmp -s "$out" "$want"; then
    echo "LC_ALL=$1 Heatspindle.exe cores $2: status $status, output:"
    od -An -c "$out"
    failed=1
  fi
}
expect tr_TR.UTF-8 'İı' '\335\375'        # cp1254
expect ar_SA.UTF-8 'ع٣' '\332?'           # cp1256, no Arabic-Indic digits
expect en_US.UTF-8 'é５' '\351?'           # cp1252
[ "$failed" -eq 0 ] && echo "arguments arrive under Wine as given"
exit "$failed"
