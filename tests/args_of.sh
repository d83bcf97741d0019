# args_of PID (sourced by the shell tests): the argv a process was started
# with, words joined by single spaces, read from /proc. A program of another
# architecture runs through a binfmt_misc interpreter (QEMU user mode); one
# that keeps argv[0] (flag P) shows itself and the program's path first.
interpreters=()
for handler in /proc/sys/fs/binfmt_misc/*; do
  case $handler in */register | */status) continue ;; esac
  entry=$(cat "$handler" 2>/dev/null) || continue
  [[ $entry == enabled*$'\nflags: '*P* ]] || continue
  entry=${entry#*$'\ninterpreter '}
  interpreters+=("${entry%%$'\n'*}")
done
args_of() {
  local args interpreter
  args=$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null) || return
  args=${args%"${args##*[! ]}"}  # the blanks of trailing NULs (Wine pads argv with them)
  for interpreter in "${interpreters[@]}"; do
    if [[ $args == "$interpreter "* ]]; then
      args=${args#"$interpreter "}
      args=${args#* }
      break
    fi
  done
  echo "$args"
}
