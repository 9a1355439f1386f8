#!/usr/bin/env bash
# Builds the libraries, the two demos and the simulated server, starts
# sv-sim-server in the background (for a bounded time), runs the C++ demo
# (examples/sv_demo.cpp) and then the C demo (examples/sv_c_demo.c) against it,
# and stops the server. Each demo finds the server with connect(), polls gaze
# samples, receives them through a listener, runs a validation (the C++ demo a
# calibration too) and disconnects.
#
# Without an X display the demos run under xvfb-run when it is installed, so
# the calibration window draws its target on a virtual screen; without either
# the target is not drawn and the demos run all the same. SVAPI_DEMO_XVFB=0
# never uses xvfb-run.
#
# It first installs the Debian packages it needs when they are missing
# (scripts/install_deps.sh demo), so on a fresh Debian machine it is the only
# command to run. The build (BUILD_DIR, default build-demo; JOBS) leaves out
# the tests and benchmarks, so it needs neither GoogleTest nor Google Benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-demo}
jobs=${JOBS:-$(nproc)}

bash scripts/install_deps.sh demo

echo "== building the libraries, sv_demo, sv_c_demo and sv-sim-server in $build"
# Only configure's warnings (a missing display layer, say) are shown.
configure_log=$(mktemp)
if ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSVAPI_BUILD_TESTS=OFF \
  -DSVAPI_BUILD_BENCH=OFF -DSVAPI_BUILD_EXAMPLES=ON -DSVAPI_BUILD_SIM_SERVER=ON >"$configure_log" 2>&1; then
  cat "$configure_log"
  rm -f "$configure_log"
  exit 1
fi
grep -A8 "CMake Warning" "$configure_log" || true
rm -f "$configure_log"
cmake --build "$build" -j "$jobs" --target sv_demo sv_c_demo sv-sim-server >/dev/null

work=$(mktemp -d)
# shellcheck source=scripts/sim_server.sh
source scripts/sim_server.sh
trap 'stop_server; rm -rf "$work"' EXIT

# Starts the server with the options given; true once it has written its port.
demo_server() {
  start_server "$build/tools/sv-sim-server" "$work/port" "$work/server.log" --seconds 60 "$@"
}

# The demos find the server through discovery on 127.0.0.1:6746. Where another
# server holds that port, this one serves without discovery and the demos are
# given its address.
demo_args=()
if ! demo_server; then
  cat "$work/server.log"
  echo "(serving without discovery instead)"
  demo_server --no-discovery || { cat "$work/server.log"; exit 1; }
  demo_args=(127.0.0.1 "$(cat "$work/port")")
fi
head -n 2 "$work/server.log"

run_demos() {
  echo
  echo "== C++ demo: $build/examples/sv_demo ${demo_args[*]}"
  "$build/examples/sv_demo" "${demo_args[@]}"
  echo
  echo "== C demo: $build/examples/sv_c_demo ${demo_args[*]}"
  "$build/examples/sv_c_demo" "${demo_args[@]}"
}

if [ -z "${DISPLAY:-}" ] && [ "${SVAPI_DEMO_XVFB:-1}" != 0 ] && command -v xvfb-run >/dev/null 2>&1; then
  echo "(no X display: the demos run under xvfb-run, the target is drawn on a virtual screen)"
  export build
  xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
    bash -c "set -euo pipefail; $(declare -p demo_args); $(declare -f run_demos); run_demos"
else
  run_demos
fi

stop_server
echo
echo "== what sv-sim-server saw"
tail -n +3 "$work/server.log"
