#!/bin/sh
# The optimised load loop must still carry out each pass's four double
# operations, each on its own: an add, a multiply, a subtract and a divide in
# scalar double, and no fused multiply-add anywhere in the worker's code.
#   load_loop_code_test.sh OBJDUMP PROGRAM   (x86-64 or aarch64)
set -eu
objdump=$1 exe=$2
listing=$("$objdump" -d --no-show-raw-insn -C "$exe")
code=$(echo "$listing" |
  awk '/^[0-9a-f]+ <.*(RunCore|LoadPass|FoldDraws).*>:$/ {p = 1; next} /^$/ {p = 0} p')
[ -n "$code" ] || { echo "no load loop found in $exe"; exit 1; }
case $listing in
  *"file format elf64-x86-64"*)
    ops="addsd mulsd subsd divsd" operands="" fused='[[:space:]]vf(n)?m(add|sub)' ;;
  *"file format elf64-littleaarch64"*)
    # Scalar double: three d registers; fused are fmadd, fmsub, fnmadd, fnmsub and the vector fmla, fmls.
    ops="fadd fmul fsub fdiv" operands="d[0-9]+, d[0-9]+, d[0-9]+" fused='[[:space:]](f(n)?m(add|sub)|fml[as])[[:space:]]' ;;
  *) echo "$exe: no rule for its architecture"; exit 1 ;;
esac
for op in $ops; do
  echo "$code" | grep -qE "[[:space:]]v?$op[[:space:]]+$operands" || { echo "missing $op in the load loop"; exit 1; }
done
if echo "$code" | grep -qE "$fused"; then
  echo "fused multiply-add in the load loop"; exit 1
fi
echo "load loop: add, mul, sub and div present, no FMA"
