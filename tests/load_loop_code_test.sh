#!/bin/sh
# The optimised load loop must still carry out each pass's four double
# operations, each on its own: an add, a multiply, a subtract and a divide in
# scalar double, and no fused multiply-add anywhere in the worker's code.
set -eu
exe=$1
code=$(objdump -d --no-show-raw-insn -C "$exe" |
  awk '/^[0-9a-f]+ <.*(RunCore|LoadPass|FoldDraws).*>:$/ {p = 1; next} /^$/ {p = 0} p')
[ -n "$code" ] || { echo "no load loop found in $exe"; exit 1; }
for op in addsd mulsd subsd divsd; do
  echo "$code" | grep -q "[[:space:]]v\{0,1\}$op[[:space:]]" || { echo "missing $op in the load loop"; exit 1; }
done
if echo "$code" | grep -qE 'vf(n)?m(add|sub)'; then
  echo "fused multiply-add in the load loop"; exit 1
fi
echo "load loop: add, mul, sub and div present, no FMA"
