#!/usr/bin/env bash
# scripts/install_deps.sh against stand-ins for dpkg-query, apt-get, sudo and
# id (nothing is installed):
#
#   check_install_deps.sh WORK_DIR
#
# Each case gives the packages the stand-in dpkg-query reports as installed,
# the user id, the arguments, and the apt-get calls expected in order.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$1
rm -rf "$work"
mkdir -p "$work/bin"
work=$(cd "$work" && pwd)

cat >"$work/bin/dpkg-query" <<'SH'
#!/bin/sh
# dpkg-query -W -f=FORMAT PACKAGE
for p in $FAKE_INSTALLED; do
  [ "$p" = "$3" ] && { printf 'install ok installed'; exit 0; }
done
exit 1
SH
cat >"$work/bin/apt-get" <<'SH'
#!/bin/sh
echo "${FAKE_VIA:-}apt-get $*" >>"$FAKE_LOG"
SH
cat >"$work/bin/sudo" <<'SH'
#!/bin/sh
FAKE_VIA="sudo " exec "$@"
SH
cat >"$work/bin/id" <<'SH'
#!/bin/sh
echo "$FAKE_UID"
SH
chmod +x "$work/bin/"*

build_set="cmake g++ make pkg-config libxcb1-dev libxcb-randr0-dev libxau-dev"
all_but_x="cmake g++ make pkg-config xvfb xauth"

failures=0
# check NAME INSTALLED UID STATUS EXPECTED_CALLS ARGS...  (calls separated by '|')
check() {
  local name=$1 installed=$2 uid=$3 status=$4 expected=$5
  shift 5
  local log="$work/$name.log"
  : >"$log"
  local result=0
  FAKE_INSTALLED=$installed FAKE_UID=$uid FAKE_LOG=$log PATH="$work/bin:$PATH" \
    bash "$here/install_deps.sh" "$@" >"$work/$name.out" 2>&1 || result=$?
  local calls
  calls=$(paste -sd '|' "$log")
  if [ "$result" -ne "$status" ]; then
    echo "FAIL: $name: status $result, expected $status" >&2
    cat "$work/$name.out" >&2
    failures=$((failures + 1))
  elif [ "$calls" != "$expected" ]; then
    echo "FAIL: $name: apt-get calls" >&2
    echo "  got:      $calls" >&2
    echo "  expected: $expected" >&2
    failures=$((failures + 1))
  else
    echo "-- $name"
  fi
}

install_x="apt-get install -y -qq --no-install-recommends libxau-dev libxcb-randr0-dev libxcb1-dev"
check "nothing missing: no apt-get at all" "$build_set" 0 0 "" build
check "as root: one update, only the missing packages" "$all_but_x" 0 0 \
  "apt-get update -qq|$install_x" demo
check "not root: through sudo" "$all_but_x" 1000 0 \
  "sudo apt-get update -qq|sudo $install_x" demo
check "sets overlap: each package once" "$all_but_x" 0 0 \
  "apt-get update -qq|$install_x" build demo build
SVAPI_NO_INSTALL=1 check "SVAPI_NO_INSTALL=1: only listed" "" 0 0 "" build
check "unknown set refused" "" 0 2 "" build nonsense
[ "$(grep -c libxcb1-dev "$work/SVAPI_NO_INSTALL=1: only listed.out")" -eq 1 ] || {
  echo "FAIL: SVAPI_NO_INSTALL=1 does not list the missing packages" >&2
  failures=$((failures + 1))
}

[ "$failures" -eq 0 ] || exit 1
echo "install_deps: ok"
