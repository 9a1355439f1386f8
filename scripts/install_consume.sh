#!/usr/bin/env bash
# Installs a build into a scratch prefix, as a user of the libraries would,
# and builds and runs small applications against it:
#
#   install_consume.sh BUILD_DIR WORK_DIR
#
# The libraries and headers come from the plain install, sv-sim-server from
# the sim-server component. The applications (tests/frame/consumer/) connect
# to the installed sv-sim-server on 127.0.0.2 (a remote server: no shared
# memory), wait for a gaze sample and disconnect. Each is built one way a user
# would build it (pkg-config or find_package) and run without help from the
# build tree: no LD_LIBRARY_PATH unless the case says so.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$2
here=$(cd "$(dirname "$0")/.." && pwd)
sources="$here/tests/frame/consumer"
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
prefix="$work/prefix"
unset LD_LIBRARY_PATH PKG_CONFIG_PATH

fail() {
  echo "install and consume: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null
cmake --install "$build" --prefix "$prefix" --component sim-server >/dev/null
server="$prefix/bin/sv-sim-server"
[ -x "$server" ] || fail "the sim-server component did not install bin/sv-sim-server"
pcdir=$(dirname "$(find "$prefix" -name svapic.pc | head -n1)")
[ -f "$pcdir/svapic.pc" ] || fail "no svapic.pc installed"
libdir=$(dirname "$pcdir")

# The .pc files and the exported targets as a user reads them: no doubled
# slashes in the paths pkg-config gives, each include directory named once.
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs svapic)
case $flags in
  *//*) fail "pkg-config gives untidy paths: $flags" ;;
esac
grep -h INTERFACE_INCLUDE_DIRECTORIES "$libdir"/cmake/SVApi/SVApiTargets.cmake | while read -r line; do
  dirs=$(printf '%s\n' "$line" | sed 's/.*"\(.*\)".*/\1/' | tr ';' '\n')
  [ "$(printf '%s\n' "$dirs" | sort | uniq -d)" = "" ] || fail "include directory listed twice: $line"
done

# shellcheck source=scripts/sim_server.sh
source "$here/scripts/sim_server.sh"
trap stop_server EXIT
start_server "$server" "$work/port" "$work/server.log" \
  --address 127.0.0.2 --port 0 --no-discovery --seconds 120 --quiet ||
  { cat "$work/server.log" >&2; fail "the installed sv-sim-server did not start"; }
port=$(cat "$work/port")

# Builds and runs one application. run NAME EXPECTED ENV... -- PROGRAM
run() {
  local name=$1 expected=$2
  shift 2
  local env=()
  while [ "$1" != "--" ]; do env+=("$1"); shift; done
  shift
  local out
  out=$(env "${env[@]}" "$@" 127.0.0.2 "$port") || fail "$name: the application failed: $out"
  [ "$out" = "$expected" ] || fail "$name: printed '$out', expected '$expected'"
  echo "  $name: $out"
}

# A C application through pkg-config, as the README says: the rpath names the
# prefix; libSVApiC.so finds libSVApi.so.1 beside itself, also when the
# linker drops libSVApi from the application (--as-needed).
pc_c() {
  local dir=$1 out=$2
  shift 2
  cc -std=c11 -Wall -Wextra -Wpedantic -Werror "$sources/consumer.c" -o "$out" \
    $(PKG_CONFIG_PATH="$dir" pkg-config --cflags --libs svapic) "$@"
}
pc_libdir() { PKG_CONFIG_PATH="$1" pkg-config --variable=libdir svapic; }

mkdir -p "$work/bin"
pc_c "$pcdir" "$work/bin/c_rpath" -Wl,-rpath,"$(pc_libdir "$pcdir")"
run "C, pkg-config, rpath" ok -- "$work/bin/c_rpath"
pc_c "$pcdir" "$work/bin/c_as_needed" -Wl,--as-needed -Wl,-rpath,"$(pc_libdir "$pcdir")"
run "C, pkg-config, --as-needed" ok -- "$work/bin/c_as_needed"
pc_c "$pcdir" "$work/bin/c_plain"
run "C, pkg-config, LD_LIBRARY_PATH" ok LD_LIBRARY_PATH="$libdir" -- "$work/bin/c_plain"

c++ -std=c++17 -Wall -Wextra -Werror "$sources/consumer.cpp" -o "$work/bin/cpp_rpath" \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs svapi) -Wl,-rpath,"$(pc_libdir "$pcdir")"
run "C++, pkg-config, rpath" "1.2.2 ok" -- "$work/bin/cpp_rpath"

# find_package: CMake gives the applications the run path to the prefix.
cmake -S "$sources" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_C_FLAGS=-Wall -Wextra -Wpedantic -Werror" "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror" >/dev/null
cmake --build "$work/cmake" >/dev/null
run "C++, find_package" "1.2.2 ok" -- "$work/cmake/consumer_cpp"
run "C, find_package" ok -- "$work/cmake/consumer_c"

# The prefix moved elsewhere: the .pc files find it from where they lie.
mv "$prefix" "$work/moved"
moved_pcdir="$work/moved/${pcdir#"$prefix"/}"
pc_c "$moved_pcdir" "$work/bin/c_moved" -Wl,-rpath,"$(pc_libdir "$moved_pcdir")"
run "C, pkg-config, moved prefix" ok -- "$work/bin/c_moved"

stop_server
echo "install and consume: ok"
