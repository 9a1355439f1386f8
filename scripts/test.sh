#!/usr/bin/env bash
# Installs what the build and the tests need (scripts/install_deps.sh test:
# Debian packages, only those missing), builds the libraries and runs every test suite: a normal build,
# a clang build of the libraries alone whose thread-safety findings fail it,
# a build of the libraries and examples as on a machine without X11, then under AddressSanitizer with UndefinedBehaviorSanitizer, under
# ThreadSanitizer, and the fuzz targets for a short bounded time each. The
# normal build's tests include a demo-like run under valgrind memcheck (ctest
# label valgrind; `ctest -LE valgrind` leaves it out).
#
#   scripts/test.sh            everything
#   scripts/test.sh default    only the normal build and its tests (also: tsa, nox11, asan, tsan, fuzz)
#
# FUZZ_SECONDS (default 20) bounds each fuzz target's run; JOBS the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}
stages=${*:-default tsa nox11 asan tsan fuzz}

bash "$root/scripts/install_deps.sh" test

configure_and_test() {
  local dir=$1; shift
  cmake -S "$root" -B "$root/$dir" "$@" >/dev/null
  cmake --build "$root/$dir" -j "$jobs"
  (cd "$root/$dir" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

for stage in $stages; do
  case $stage in
    default)
      echo "== normal build"
      configure_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo
      ;;
    tsa)
      echo "== clang thread-safety analysis (libraries only, no tests)"
      # Only the thread-safety findings are errors: other clang warnings do
      # not stop this stage. Unoptimised, as nothing runs.
      CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-tsa" -DCMAKE_BUILD_TYPE=Debug \
        -DSVAPI_BUILD_TESTS=OFF -DSVAPI_BUILD_BENCH=OFF -DSVAPI_BUILD_EXAMPLES=OFF \
        "-DCMAKE_CXX_FLAGS=-Wthread-safety -Werror=thread-safety" >/dev/null
      cmake --build "$root/build-tsa" -j "$jobs" --target SVApi SVApiC svapi_static
      ;;
    nox11)
      echo "== without X11 (libraries and examples, no tests)"
      # The window and screen calls of such a build are files of their own;
      # this keeps them building. X11 is hidden from configure, not removed.
      cmake -S "$root" -B "$root/build-nox11" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_DISABLE_FIND_PACKAGE_X11=ON -DSVAPI_BUILD_TESTS=OFF -DSVAPI_BUILD_BENCH=OFF >/dev/null 2>&1
      cmake --build "$root/build-nox11" -j "$jobs"
      if ! ldd "$root/build-nox11/libSVApi.so" | grep -q libc.so ||
        ldd "$root/build-nox11/libSVApi.so" | grep -Eq 'lib(X11|xcb|Xau)'; then
        echo "libSVApi.so without X11 still links an X library (Xlib, XCB or Xau)" >&2
        exit 1
      fi
      ;;
    asan)
      echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        configure_and_test build-asan -DCMAKE_BUILD_TYPE=Debug -DSVAPI_SANITIZE=address -DSVAPI_BUILD_BENCH=OFF
      ;;
    tsan)
      echo "== ThreadSanitizer"
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        configure_and_test build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSVAPI_SANITIZE=thread -DSVAPI_BUILD_BENCH=OFF
      ;;
    fuzz)
      echo "== fuzz targets"
      if ! ls "$root"/fuzz/*.cpp >/dev/null 2>&1; then
        echo "no fuzz targets yet"
        continue
      fi
      CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DSVAPI_BUILD_FUZZ=ON -DSVAPI_BUILD_TESTS=OFF -DSVAPI_BUILD_BENCH=OFF -DSVAPI_BUILD_EXAMPLES=OFF \
        "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
        "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
      # Only the fuzz programs: clang leaves the sanitizer runtime out of shared
      # libraries, so libSVApi.so cannot link with -Wl,--no-undefined here.
      fuzz_targets=()
      for src in "$root"/fuzz/*.cpp; do fuzz_targets+=("fuzz_$(basename "$src" .cpp)"); done
      cmake --build "$root/build-fuzz" -j "$jobs" --target "${fuzz_targets[@]}"
      for src in "$root"/fuzz/*.cpp; do
        name=$(basename "$src" .cpp)
        corpus="$root/build-fuzz/corpus/$name"
        mkdir -p "$corpus"
        [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$corpus/"
        echo "-- fuzz_$name for ${FUZZ_SECONDS:-20} s"
        "$root/build-fuzz/fuzz/fuzz_$name" -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=1 \
          -timeout=10 -rss_limit_mb=2048 "$corpus" 2>&1 | tail -n 4
        test "${PIPESTATUS[0]}" -eq 0
      done
      ;;
    *)
      echo "unknown stage: $stage" >&2
      exit 2
      ;;
  esac
done
echo "all stages passed: $stages"
