#!/usr/bin/env bash
# Makes docs/calibration-target.png, the picture of the calibration target in
# the README: the display suite shows the target in the calibration window on
# a 1920x1080 Xvfb screen and saves a screenshot, which is cut to the part
# around the target.
#
#   scripts/make_target_picture.sh        (BUILD_DIR, default build; JOBS, default 4)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DSVAPI_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-4}" --target test_display >/dev/null

shot_dir=$(mktemp -d)
trap 'rm -rf "$shot_dir"' EXIT
SVAPI_TARGET_PICTURE="$shot_dir/screen.ppm" \
  xvfb-run -a -s "-screen 0 1920x1080x24 -dpi 96 -noreset" \
  "$build/tests/test_display" --gtest_filter='CalibrationWindow.ShownTargetIsAWhiteDiskWithARedDotOnGrey' >/dev/null
test -s "$shot_dir/screen.ppm"

# The target sits at the centre of the screen: keep 320x200 around it, twice
# as large, with the pixels kept sharp.
mkdir -p docs
convert "$shot_dir/screen.ppm" -crop 320x200+800+440 +repage -filter point -resize 200% \
  -strip docs/calibration-target.png
echo "wrote docs/calibration-target.png"
