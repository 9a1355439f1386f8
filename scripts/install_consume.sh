#!/usr/bin/env bash
# Follows the README's "Using it" as a new user would, in a scratch folder,
# and builds and runs small applications against what it installed:
#
#   install_consume.sh SOURCE_DIR WORK_DIR
#
# The README's install steps and its pkg-config lines are read from the
# README itself (between the comment lines "<!-- NAME: ... -->" and
# "<!-- end of NAME -->") and run as written, with PREFIX standing for the
# scratch prefix and the clone's "." for SOURCE_DIR; so an edit of the README
# that breaks them fails here. The applications (tests/frame/consumer/)
# connect to the installed sv-sim-server on 127.0.0.2 (a remote server: no
# shared memory), wait for a gaze sample and disconnect. Each is built one way
# a user would build it (the README's lines, pkg-config with stricter flags,
# find_package) and run without help from the build tree: no LD_LIBRARY_PATH
# unless the case says so. CMAKE_BUILD_PARALLEL_LEVEL (default 4) sets the
# build's jobs without changing the README's commands.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
work=$2
here=$(cd "$(dirname "$0")/.." && pwd)
sources="$here/tests/frame/consumer"
readme="$source_dir/README.md"
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
prefix="$work/prefix"
unset LD_LIBRARY_PATH PKG_CONFIG_PATH
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}

fail() {
  echo "install and consume: $*" >&2
  exit 1
}

# The lines of the README's block NAME, without its code fences.
readme_block() {
  awk -v start="<!-- $1: " -v end="<!-- end of $1 -->" '
    $0 == end { inside = 0 }
    inside && NF && !/^```/ { print }
    index($0, start) == 1 { inside = 1 }' "$readme"
}

# Runs one line of the README in folder DIR, PREFIX replaced; its output in LOG.
run_readme_line() {
  local dir=$1 log=$2 line=$3
  line=${line//PREFIX/$prefix}
  echo "+ $line" >>"$log"
  (cd "$dir" && eval "$line") >>"$log" 2>&1 || { cat "$log" >&2; fail "the README's line failed: $line"; }
}

# The install steps: a clone's "." is the source folder, everything else is
# relative to the scratch folder (the build folder lands there).
mapfile -t steps < <(readme_block install-steps)
[ "${#steps[@]}" -ge 3 ] || fail "the README has no install steps between their markers"
for step in "${steps[@]}"; do
  case $step in
    "cmake "*) ;;
    *) fail "an install step is not a cmake command: $step" ;;
  esac
  case $step in
    *" -S . "*) step=${step/ -S . / -S $source_dir } ;;
    *" -S "*) fail "the configure step names a source folder other than the clone's \".\": $step" ;;
  esac
  run_readme_line "$work" "$work/install-steps.log" "$step"
done

server="$prefix/bin/sv-sim-server"
[ -x "$server" ] || fail "the README's install steps did not install bin/sv-sim-server"
[ -f "$prefix/include/svapi/SVApi.h" ] && [ -f "$prefix/include/svapi/SVApiC.h" ] ||
  fail "the README's install steps did not install the headers"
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

# The README's pkg-config lines as written, in a folder holding app.c and
# app.cpp: each compile line is followed by a run of the app it built.
mkdir -p "$work/readme-app"
cp "$sources/consumer.c" "$work/readme-app/app.c"
cp "$sources/consumer.cpp" "$work/readme-app/app.cpp"
mapfile -t pc_lines < <(readme_block pkg-config-steps)
compiled=0
for line in "${pc_lines[@]}"; do
  case $line in
    "export PKG_CONFIG_PATH="*)
      line=${line//PREFIX/$prefix}
      export "${line#export }"
      continue
      ;;
  esac
  run_readme_line "$work/readme-app" "$work/pkg-config-steps.log" "$line"
  case $line in
    "cc "*) run "README, C" ok -- "$work/readme-app/app" ;;
    "c++ "*) run "README, C++" "1.2.2 ok" -- "$work/readme-app/app" ;;
    *) fail "a pkg-config line of the README is neither an export nor a compile line: $line" ;;
  esac
  compiled=$((compiled + 1))
done
[ "$compiled" -eq 2 ] || fail "the README's pkg-config lines build $compiled applications, not a C and a C++ one"
unset PKG_CONFIG_PATH

# A C application through pkg-config with stricter flags: the rpath names the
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
