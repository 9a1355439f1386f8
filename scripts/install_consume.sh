#!/usr/bin/env bash
# Installs a build into a scratch prefix and builds two small consumers against
# it: one through find_package(SVApi), one through pkg-config.
set -euo pipefail
build=$1
work=$2
rm -rf "$work"
mkdir -p "$work/consumer"
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

cat >"$work/consumer/main.cpp" <<'SRC'
#include <svapi/SVApi.h>
#include <cstdio>
int main() {
    svapi::SVApi session("consumer");
    const auto v = session.getApiVersion();
    std::printf("%d.%d.%d\n", v.major, v.minor, v.patch);
    return session.isConnected() ? 1 : 0;
}
SRC
cat >"$work/consumer/CMakeLists.txt" <<'SRC'
cmake_minimum_required(VERSION 3.25)
project(consumer CXX)
find_package(SVApi REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE SVApi::SVApi)
add_executable(consumer_c main.cpp)
target_link_libraries(consumer_c PRIVATE SVApi::SVApiC)
SRC
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer/build" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libSVApi.so' | head -n1)")
test "$(LD_LIBRARY_PATH="$libdir" "$work/consumer/build/consumer")" = "1.2.2"

flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs svapi)
c++ -std=c++17 "$work/consumer/main.cpp" -o "$work/consumer/pc_consumer" $flags
test "$(LD_LIBRARY_PATH="$libdir" "$work/consumer/pc_consumer")" = "1.2.2"
PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --exists svapic
echo "install and consume: ok"
