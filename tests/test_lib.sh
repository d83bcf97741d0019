# Helpers of every shell test (sourced): a check's line, a failed one counted
# in $failures (which the test sets to 0 and reads at its end), and what
# /proc tells of a process's children.

pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# The processes that PID's main thread has started and not yet reaped, on one line.
children() { local list; list=$(cat "/proc/$1/task/$1/children" 2>/dev/null); echo $list; }
# at_least VALUE MINIMUM: whether the decimal VALUE is MINIMUM or more.
at_least() { awk -v v="$1" -v m="$2" 'BEGIN {exit !(v >= m)}'; }
