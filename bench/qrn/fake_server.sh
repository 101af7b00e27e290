# Sourced by the bench scripts: makes the work directory $work, starts the
# fake server given as arguments and reads its first line (its port or URL)
# into $server_line; the server and $work go when the script exits.
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

startFakeServer() {
  coproc SERVER { exec "$@"; }
  server_pid=$SERVER_PID
  read -r server_line <&"${SERVER[0]}"
}
