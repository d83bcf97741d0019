# The host side of the peer guest (sourced by run.sh, which calls host_peer).
# Each vCPU thread of its QEMU runs on a host CPU of its own, and on the
# guest's word (its results' file spinner: on or off) a busy loop runs beside
# vCPU 2 on that host CPU, which the guest then sees as a CPU fully busy but
# slow. What the host does goes back through the results share:
#   host-cpus      each vCPU thread and its host CPU, once they are pinned
#   spinner-state  on or off, once the busy loop is started or ended
#   host-ran       every second: the host's clock and each vCPU thread's run
#                  time (ns), from which the guest tells how much of its host
#                  CPU each vCPU had, where other work on the host shows
#   host-notes     a thread whose pinning the kernel dropped (its host CPU
#                  taken offline and back, as the end-to-end suite does with
#                  the last CPU but one), pinned again
# run.sh sets qemu_pid, spinner_pid and skip_reason.
# shellcheck disable=SC2154
peer_cpus=() peer_threads=()

# The host CPUs of run.sh, least busy over a second first.
peer_quiet_cpus() {
  local list part cpus=() before after
  list=$(awk '/^Cpus_allowed_list:/ {print $2}' "/proc/$$/status")
  IFS=, read -ra list <<<"$list"
  for part in "${list[@]}"; do mapfile -t -O ${#cpus[@]} cpus < <(seq "${part%-*}" "${part#*-}"); done
  before=$(grep '^cpu[0-9]' /proc/stat)
  sleep 1
  after=$(grep '^cpu[0-9]' /proc/stat)
  # Fields: user nice system idle iowait irq softirq steal; busy is all but idle and iowait.
  awk -v own=" ${cpus[*]} " 'NR == FNR {busy[$1] = $2 + $3 + $4 + $7 + $8 + $9; next}
    index(own, " " substr($1, 4) " ") {print $2 + $3 + $4 + $7 + $8 + $9 - busy[$1], substr($1, 4)}' \
    <(echo "$before") <(echo "$after") | sort -n -k1,1 -k2,2 | cut -d' ' -f2
}

# peer_pin OUT NAME PID CPU: pins PID to CPU unless it is, noting a change.
peer_pin() {
  local allowed
  allowed=$(awk '/^Cpus_allowed_list:/ {print $2}' "/proc/$3/status" 2>/dev/null) || return
  if [ -z "$allowed" ] || [ "$allowed" = "$4" ]; then return 0; fi
  taskset -p -c "$4" "$3" >/dev/null &&
    echo "$2 pinned again to host CPU $4 (the kernel had let it run on $allowed) at $(date +%T)" >>"$1/host-notes"
}

host_peer() {
  local out=$2 tid comm want i ran line
  case $1 in
  needs)
    local cpus
    mapfile -t cpus < <(peer_quiet_cpus)
    if [ ${#cpus[@]} -lt 5 ]; then
      skip_reason="it pins its 4 vCPUs to a host CPU each and leaves QEMU's other threads one more,"
      skip_reason+=" which takes 5 host CPUs; run.sh has ${#cpus[@]} here"
      return 1
    fi
    mapfile -t peer_cpus < <(printf '%s\n' "${cpus[@]:0:4}" | sort -n)
    ;;
  start)
    # QEMU names its vCPU threads "CPU n/TCG" (debug-threads=on) as it starts.
    local pinned=0 end=$((SECONDS + 30))
    peer_threads=()
    while [ "$pinned" -lt 4 ] && [ "$SECONDS" -lt "$end" ] && kill -0 "$qemu_pid" 2>/dev/null; do
      pinned=0
      : >"$out/host-cpus.new"
      for tid in "/proc/$qemu_pid/task"/*; do
        comm=$(cat "$tid/comm" 2>/dev/null)
        tid=${tid##*/}
        [[ $comm =~ ^CPU\ ([0-3])/TCG$ ]] || continue
        i=${BASH_REMATCH[1]}
        taskset -p -c "${peer_cpus[i]}" "$tid" >/dev/null || continue
        echo "vCPU $i: thread $tid on host CPU ${peer_cpus[i]}" >>"$out/host-cpus.new"
        peer_threads[i]=$tid
        pinned=$((pinned + 1))
      done
      [ "$pinned" -lt 4 ] && sleep 0.1
    done
    if [ "$pinned" -eq 4 ]; then sort "$out/host-cpus.new" >"$out/host-cpus"; else peer_threads=(); fi
    rm -f "$out/host-cpus.new"
    ;;
  tick)
    [ ${#peer_threads[@]} -eq 4 ] || return 0
    for i in 0 1 2 3; do peer_pin "$out" "vCPU $i" "${peer_threads[i]}" "${peer_cpus[i]}"; done
    [ -n "$spinner_pid" ] && peer_pin "$out" spinner "$spinner_pid" "${peer_cpus[2]}"
    line=$(date +%s%N)
    for i in 0 1 2 3; do
      read -r ran _ <"/proc/$qemu_pid/task/${peer_threads[i]}/schedstat" || return 0
      line+=" $ran"
    done
    echo "$line" >"$out/host-ran.new" && mv "$out/host-ran.new" "$out/host-ran"
    want=$(cat "$out/spinner" 2>/dev/null)
    if [ "$want" = on ] && [ -z "$spinner_pid" ]; then
      taskset -c "${peer_cpus[2]}" sh -c 'while :; do :; done' &
      spinner_pid=$!
      echo on >"$out/spinner-state"
    elif [ "$want" = off ] && [ -n "$spinner_pid" ]; then
      host_peer end "$out"
      echo off >"$out/spinner-state"
    fi
    ;;
  end)
    [ -n "$spinner_pid" ] && { kill -KILL "$spinner_pid"; wait "$spinner_pid" 2>/dev/null; }
    spinner_pid=
    ;;
  esac
}
