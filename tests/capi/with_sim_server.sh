#!/bin/sh
# Runs a program against its own simulated server process:
#
#   with_sim_server.sh SERVER ADDRESS PROGRAM [ARGS...]
#
# starts SERVER (sv-sim-server) on ADDRESS with a port of the system's choice,
# without discovery and for at most 120 s, runs PROGRAM ARGS... ADDRESS PORT,
# then stops the server. The result is the program's, or a failure when the
# server did not start or did not end cleanly (a sanitizer's report, say).
set -u
server=$1
address=$2
shift 2
dir=$(mktemp -d)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

"$server" --address "$address" --port 0 --no-discovery --seconds 120 --procedure-ms 800 \
  --port-file "$dir/port" >"$dir/server.log" 2>&1 &
pid=$!
tries=0
while [ ! -s "$dir/port" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "sv-sim-server did not start:" >&2
    cat "$dir/server.log" >&2
    exit 1
  fi
  sleep 0.05
done
port=$(cat "$dir/port")

"$@" "$address" "$port"
result=$?

kill -TERM "$pid"
wait "$pid"
server_result=$?
pid=""
if [ "$server_result" -ne 0 ]; then
  echo "sv-sim-server ended with status $server_result:" >&2
  cat "$dir/server.log" >&2
  [ "$result" -eq 0 ] && result=1
fi
if [ "$result" -ne 0 ]; then
  echo "--- sv-sim-server's log" >&2
  cat "$dir/server.log" >&2
fi
exit "$result"
