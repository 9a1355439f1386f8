#!/usr/bin/env bash
# Configures the project the ways a machine short of packages would, each in
# a scratch build folder, and checks what configure says and builds:
#
#   check_configure.sh SOURCE_DIR WORK_DIR
#
#   no X11 development files   configure warns, naming the Debian packages and
#                              what will not work (XCB is found with X11)
#   no GoogleTest, no tests    sv-sim-server is still a target (by default),
#                              linked without GoogleTest
#   sv-sim-server left out     installing its component fails and names the
#                              option, rather than installing nothing
#   everything there           no warning about the display layer (where the
#                              machine has XCB and its XRandR part)
set -euo pipefail
source_dir=$1
work=$2
rm -rf "$work"
mkdir -p "$work"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# configure NAME OPTIONS...: configures into $work/NAME, output in $work/NAME.log.
configure() {
  local name=$1
  shift
  cmake -G "Unix Makefiles" -S "$source_dir" -B "$work/$name" -DSVAPI_BUILD_BENCH=OFF \
    -DSVAPI_BUILD_EXAMPLES=OFF "$@" >"$work/$name.log" 2>&1
}

# The FindX11 module is not run at all: as on a machine without libxcb1-dev.
if ! configure no-x11 -DCMAKE_DISABLE_FIND_PACKAGE_X11=ON -DSVAPI_BUILD_TESTS=OFF; then
  cat "$work/no-x11.log" >&2
  fail "no X11: configure failed"
else
  # CMake wraps long warnings: read them as one line.
  said=$(tr -s ' \n' ' ' <"$work/no-x11.log")
  for text in "CMake Warning" libxcb1-dev libxcb-randr0-dev libxau-dev "screen list is always empty" \
    "no calibration target is ever drawn"; do
    case $said in
      *"$text"*) ;;
      *) fail "no X11: configure does not say '$text'" ;;
    esac
  done
fi

if ! configure no-gtest -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DSVAPI_BUILD_TESTS=OFF; then
  cat "$work/no-gtest.log" >&2
  fail "no GoogleTest: configure without the tests failed"
else
  link="$work/no-gtest/tools/CMakeFiles/sv-sim-server.dir/link.txt"
  if [ ! -f "$link" ]; then
    fail "no GoogleTest: sv-sim-server is not a target"
  elif grep -qiE "gtest|gmock" "$link"; then
    fail "no GoogleTest: sv-sim-server links GoogleTest: $(cat "$link")"
  fi
fi

# The component's install needs no build: it fails at once.
if ! configure no-sim-server -DSVAPI_BUILD_TESTS=OFF -DSVAPI_BUILD_SIM_SERVER=OFF; then
  cat "$work/no-sim-server.log" >&2
  fail "no sv-sim-server: configure failed"
elif cmake --install "$work/no-sim-server" --prefix "$work/no-sim-server-prefix" --component sim-server \
  >"$work/no-sim-server-install.log" 2>&1; then
  fail "no sv-sim-server: installing the sim-server component succeeded without the server"
elif ! tr -s ' \n' ' ' <"$work/no-sim-server-install.log" | grep -qF "configure with -DSVAPI_BUILD_SIM_SERVER=ON"; then
  cat "$work/no-sim-server-install.log" >&2
  fail "no sv-sim-server: the failed install does not name the option"
elif [ -e "$work/no-sim-server-prefix/bin" ]; then
  fail "no sv-sim-server: the failed install left $work/no-sim-server-prefix/bin"
fi

if ! pkg-config --exists xcb xcb-randr xau 2>/dev/null; then
  echo "-- complete: skipped, this machine has no XCB/XRandR development files"
elif ! configure complete -DSVAPI_BUILD_TESTS=OFF; then
  cat "$work/complete.log" >&2
  fail "complete: configure failed"
elif grep -q "XCB development files\|XRandR development files" "$work/complete.log"; then
  fail "complete: configure warns about the display layer although XCB is there"
fi

[ "$failures" -eq 0 ] || exit 1
echo "configure checks: ok"
