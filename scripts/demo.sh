#!/usr/bin/env bash
# Builds the libraries and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}" --target sv_version >/dev/null
./build/examples/sv_version
