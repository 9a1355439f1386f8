#!/usr/bin/env bash
# Builds the benchmark programs and runs them all, then prints one table.
# Every figure of ours stands beside a bare baseline of the same path measured
# in the same run, and the ratio between them is what to read: the machines
# are shared and noisy, and absolute times do not carry from run to run.
# Nothing here asserts a timing; "SHORT" in the last column marks a figure
# that missed its target in this run.
#
#   scripts/bench.sh            everything (about four minutes)
#   scripts/bench.sh quick      shorter runs of the same measurements
#
# BUILD_DIR (default build-bench) is the build directory, JOBS the build's
# parallelism (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build-bench}
jobs=${JOBS:-4}
mode=${1:-full}

if [ "$mode" = quick ]; then
  delivery_args=(samples=200 rounds=10 seconds=3 idle=3 step=0.25 memory_samples=100000)
  request_args=(requests=100 rounds=10)
  window_seconds=4
  codec_time=0.05
else
  delivery_args=()
  request_args=()
  window_seconds=10
  codec_time=0.2
fi

echo "building in $build ..." >&2
cmake -S "$root" -B "$root/$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSVAPI_BUILD_BENCH=ON \
  -DSVAPI_BUILD_TESTS=ON >/dev/null
cmake --build "$root/$build" -j "$jobs" \
  --target bench_delivery bench_request bench_window bench_gb_codecs >/dev/null
bin="$root/$build/bench"

rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date +%s)

# Each program prints its result lines (ROW<tab>...) on standard output and is
# bounded by its own time limits; timeout is the last resort.
run() {
  local name=$1; shift
  echo "running $name ..." >&2
  if ! timeout 300 "$@" | grep '^ROW' >>"$rows"; then
    printf 'ROW\t%s\tdid not finish\t-\t-\t-\t-\tSHORT\n' "$name" >>"$rows"
  fi
}

run "local gaze delivery" "$bin/bench_delivery" path=shm "${delivery_args[@]}"
run "remote gaze delivery" "$bin/bench_delivery" path=udp parts=memory,latency,throughput "${delivery_args[@]}"
run "request round trip" "$bin/bench_request" "${request_args[@]}"
if command -v xvfb-run >/dev/null 2>&1; then
  run "calibration window" xvfb-run -a -n 171 -s "-screen 0 1920x1080x24 -dpi 96 -noreset" \
    "$bin/bench_window" seconds="$window_seconds"
else
  printf 'ROW\t5 cost window\tcalibration window animating\tno xvfb-run\t-\t-\t-\t-\n' >>"$rows"
fi

# The codecs: nanoseconds per message, beside a memcpy of the same bytes.
echo "running codecs ..." >&2
timeout 300 "$bin/bench_gb_codecs" --benchmark_min_time="$codec_time" --benchmark_format=csv 2>/dev/null |
  awk -F, '
    NR > 1 { gsub(/"/, "", $1); name[NR] = $1; ns[$1] = $3; order[++n] = $1 }
    END {
      for (i = 1; i <= n; i++) {
        b = order[i]; base = ""
        if (b ~ /EyeImage/ && b != "BM_EyeImageMemcpy") base = "BM_EyeImageMemcpy"
        if (b ~ /GazeSample/ && b != "BM_GazeSampleMemcpy") base = "BM_GazeSampleMemcpy"
        # The reads of the shared-memory slot stand beside a copy out of its view.
        if (b ~ /EyeImageSlotRead/) base = "BM_EyeImageViewCopy"
        what = base == "BM_EyeImageViewCopy" ? "view copy" : "memcpy"
        label = b; sub(/^BM_/, "", label)
        if (base != "")
          printf "ROW\t6 codecs\t%s ns\t%.1f\t%.1f (%s)\t%.2f\t-\t-\n", label, ns[b], ns[base], what, ns[b] / ns[base]
        else
          printf "ROW\t6 codecs\t%s ns\t%.1f\t-\t-\t-\t-\n", label, ns[b]
      }
    }' >>"$rows"

echo
echo "SVApi benchmarks: $(nproc) cores, load average $load_before at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end, $(($(date +%s) - started)) s"
{
  printf 'item\tmeasure\tours\tbaseline\tratio\ttarget\tverdict\n'
  cut -f2- "$rows"
} | column -t -s $'\t'
