# The host side of the mce guest (sourced by run.sh, which calls host_mce).
# On the guest's word it puts machine-check errors into the guest's vCPU
# banks through QEMU's monitor (`mce CPU BANK STATUS MCG_STATUS ADDR MISC`).
# The guest asks through the results share:
#   mce-request  lines "ID CPU BANK STATUS MCG_STATUS ADDR MISC", appended
#   mce-done     the IDs injected, one a line, with the monitor's answer
# run.sh sets monitor (the monitor's socket).
# shellcheck disable=SC2154
mce_done=()

# mce_monitor COMMAND: one command to the monitor; prints what it answered.
mce_monitor() {
  python3 - "$monitor" "$1" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1])
def until_prompt():
    data = b""
    while not data.endswith(b"(qemu) "):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.decode(errors="replace")
until_prompt()
s.sendall(sys.argv[2].encode() + b"\n")
answer = until_prompt()
print(" ".join(line.strip() for line in answer.splitlines()[1:-1] if line.strip()) or "ok")
PY
}

host_mce() {
  local out=$2 id cpu bank status mcg addr misc answer
  case $1 in
  needs | start | end) ;;
  tick)
    [ -s "$out/mce-request" ] || return 0
    while read -r id cpu bank status mcg addr misc; do
      [ -n "$id" ] || continue
      [[ " ${mce_done[*]} " == *" $id "* ]] && continue
      answer=$(mce_monitor "mce $cpu $bank $status $mcg $addr $misc" 2>&1)
      mce_done+=("$id")
      echo "$id at $(date +%T.%N | cut -c1-12): mce $cpu $bank $status $mcg $addr $misc: $answer" >>"$out/mce-done"
    done <"$out/mce-request"
    ;;
  esac
}
