#!/bin/sh
# The Windows build's exit statuses as Linux sees them through Wine: the low
# byte of the Windows status (0xFFFFFFFE gives 254, 0xFFFFFFFD gives 253).
set -u
wine=$1
exe=$2
failed=0
expect() {
  want=$1
  shift
  "$wine" "$exe" "$@" >/dev/null 2>&1
  got=$?
  if [ "$got" -ne "$want" ]; then
    echo "Heatspindle.exe $*: status $got, expected $want"
    failed=1
  fi
}
expect 1
expect 254 core -1
expect 254 cores x
expect 253 count -1
expect 0 count 0
expect 0 cores -5
[ "$failed" -eq 0 ] && echo "statuses under Wine as expected"
exit "$failed"
