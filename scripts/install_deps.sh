#!/usr/bin/env bash
# Installs the Debian packages that a task needs, only those missing:
#
#   scripts/install_deps.sh SET...
#
#   build   compilers, CMake, pkg-config and the XCB/XRandR development files
#           (without the latter the libraries have no display layer)
#   demo    build, plus xvfb-run for the calibration window without a display
#   test    build and demo, plus GoogleTest, Google Benchmark, clang for the
#           fuzz targets, and the tools the suites use (Xvfb, Xlib with XRandR,
#           XTest and XFixes for the suites' own look at the screen,
#           ImageMagick, iproute2, valgrind, ...)
#
# The package list is updated once, and only when something is missing; apt-get
# runs through sudo when the caller is not root. SVAPI_NO_INSTALL=1 only lists
# what is missing. Without dpkg and apt-get (not Debian) it names the packages
# and leaves the rest to the caller.
set -euo pipefail

build_set=(cmake g++ make pkg-config libxcb1-dev libxcb-randr0-dev libxau-dev)
demo_set=("${build_set[@]}" xvfb xauth)
test_set=("${demo_set[@]}" binutils libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm
  libx11-dev libxrandr-dev libxtst-dev libxfixes-dev x11-xserver-utils x11-utils imagemagick
  iproute2 util-linux procps valgrind)

if [ $# -eq 0 ]; then
  echo "usage: $0 build|demo|test..." >&2
  exit 2
fi
wanted=()
for set_name in "$@"; do
  case $set_name in
    build) wanted+=("${build_set[@]}") ;;
    demo) wanted+=("${demo_set[@]}") ;;
    test) wanted+=("${test_set[@]}") ;;
    *)
      echo "install_deps.sh: unknown package set '$set_name' (build, demo, test)" >&2
      exit 2
      ;;
  esac
done

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  echo "install_deps.sh: no dpkg/apt-get here; make sure these (Debian names) or their" \
    "equivalents are installed: $(printf '%s\n' "${wanted[@]}" | sort -u | tr '\n' ' ')" >&2
  exit 0
fi

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "${SVAPI_NO_INSTALL:-0}" = 1 ]; then
  echo "missing (not installed, SVAPI_NO_INSTALL=1): ${missing[*]}"
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install_deps.sh: as root, install: ${missing[*]}" >&2
    exit 1
  fi
  sudo_cmd=(sudo)
fi
echo "installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
