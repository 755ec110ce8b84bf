#!/usr/bin/env bash
# Builds and runs the field watcher benchmark against the library of build/ (or the
# build folder given as first argument) under a virtual X display.
#   bench/watcher_bench.sh [build-dir] [cycles]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
cycles="${2:-2000}"
cmake --build "$build" --target orvo_gui -j2 >/dev/null
out="$build/watcher_bench"
# shellcheck disable=SC2046
c++ -std=c++20 -O2 -Isrc bench/watcher_bench.cpp "$build/liborvo_gui.a" "$build/liborvo_client.a" "$build/liborvo_models.a" -o "$out" \
  $(pkg-config --cflags --libs tk8.6 tcl8.6 libcurl libssh uuid) -pthread
xvfb-run -a "$out" "$cycles"
