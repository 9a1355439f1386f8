# shellcheck shell=bash
# Starts an sv-sim-server in the background and stops it again, for the
# scripts that run applications against one (demo.sh, install_consume.sh).
# Sourced, not run:
#
#   start_server SERVER PORT_FILE LOG [OPTION...]
#       starts SERVER with the options and --port-file PORT_FILE, its output
#       in LOG; true once it has written its port (within 10 s), otherwise it
#       is stopped and false
#   stop_server
#       ends the server started last (by its pid, server_pid) and reaps it
#
# The sourcing script sets its own trap that calls stop_server.

server_pid=""

stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}

start_server() {
  local server=$1 port_file=$2 log=$3
  shift 3
  rm -f "$port_file"
  "$server" "$@" --port-file "$port_file" >"$log" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do
    [ -s "$port_file" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  stop_server
  return 1
}
