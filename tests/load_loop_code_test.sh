#!/bin/sh
# The optimised load loop must still carry out each pass's four double
# operations, each on its own: an add, a multiply, a subtract and a divide in
# scalar double, and no fused multiply-add anywhere in the worker's code.
# A checking worker's checks must be computed at run time, each time: the
# fold they call has the four operations of its own, the known answer is
# not a constant of the code, and a round's checks call it twice (the known
# answer, and the repeat apart from the pass it repeats); a worker that does
# not check calls neither.
#   load_loop_code_test.sh OBJDUMP PROGRAM   (x86-64 or aarch64)
set -eu
objdump=$1 exe=$2
listing=$("$objdump" -d --no-show-raw-insn -C "$exe")
# The code of the functions whose names match $1.
functions() {
  echo "$listing" | awk -v pat="$1" '/^[0-9a-f]+ <.*>:$/ {p = ($0 ~ pat); next} /^$/ {p = 0} p'
}
code=$(functions '<.*(RunCore|LoadPass|FoldDraws|CheckFold|RunChecks).*>:$')
[ -n "$code" ] || { echo "no load loop found in $exe"; exit 1; }
case $listing in
  *"file format elf64-x86-64"*)
    ops="addsd mulsd subsd divsd" operands="" fused='[[:space:]]vf(n)?m(add|sub)'
    call='[[:space:]]call[[:space:]]' known='0xc02000672b4285c7' ;;
  *"file format elf64-littleaarch64"*)
    # Scalar double: three d registers; fused are fmadd, fmsub, fnmadd, fnmsub and the vector fmla, fmls.
    ops="fadd fmul fsub fdiv" operands="d[0-9]+, d[0-9]+, d[0-9]+" fused='[[:space:]](f(n)?m(add|sub)|fml[as])[[:space:]]'
    # A 64-bit constant is built 16 bits at a time: its two middle parts.
    call='[[:space:]]bl[[:space:]]' known='#0x(67, lsl #32|2b42, lsl #16)' ;;
  *) echo "$exe: no rule for its architecture"; exit 1 ;;
esac
for op in $ops; do
  echo "$code" | grep -qE "[[:space:]]v?$op[[:space:]]+$operands" || { echo "missing $op in the load loop"; exit 1; }
done
if echo "$code" | grep -qE "$fused"; then
  echo "fused multiply-add in the load loop"; exit 1
fi

fold=$(functions '<worker::CheckFold\(')
checks=$(functions '<void worker::RunChecks<')
checked=$(functions '<void .*CheckedRunCore<')
unchecked=$(functions '<(void .*CountedRunCore<|Program::RunCore\(int\)).*>:$')
[ -n "$fold" ] && [ -n "$checks" ] && [ -n "$checked" ] && [ -n "$unchecked" ] || { echo "no checked load loop found in $exe"; exit 1; }
for op in $ops; do
  echo "$fold" | grep -qE "[[:space:]]v?$op[[:space:]]+$operands" || { echo "missing $op in the checks' fold"; exit 1; }
  echo "$checked" | grep -qE "[[:space:]]v?$op[[:space:]]+$operands" ||
    { echo "missing $op in the checked load loop's own passes"; exit 1; }
done
folds=$(echo "$checks" | grep -cE "$call.*<worker::CheckFold\(" || true)
[ "$folds" -ge 2 ] || { echo "the checks call their fold $folds times, not twice (known answer, repeat)"; exit 1; }
echo "$checked" | grep -qE "$call.*<void worker::RunChecks<" || { echo "the checked load loop runs no check"; exit 1; }
if echo "$checks$checked$fold" | grep -qE "$known"; then
  echo "the known answer is a constant of the checks' code: folded at build time"; exit 1
fi
if echo "$unchecked" | grep -qE "$call.*<(worker::CheckFold|void worker::RunChecks)"; then
  echo "a worker that does not check calls the checks"; exit 1
fi
echo "load loop: add, mul, sub and div present, no FMA; checks: known answer and repeat each folded at run time"
