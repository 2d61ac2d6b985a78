#!/usr/bin/env bash
# Installs what the build needs (Debian packages), builds the sanitizer
# build, runs every test, then runs each fuzz target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/packages.sh
# The build, clang for the fuzz targets, an X server and xdotool for the dialog's tests.
install_missing_packages "${build_packages[@]}" clang libclang-rt-14-dev xvfb xdotool

jobs=$(nproc)
cmake --preset debug
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs"

# Fuzz targets: a bounded run each, after the tests.
if [ "${WQ_SKIP_FUZZ:-0}" != "1" ]; then
  cmake --preset fuzz >/dev/null
  fuzzers=$(tr ';' ' ' < build/fuzz/fuzzers.txt)
  [ -n "$fuzzers" ] && cmake --build --preset fuzz -j "$jobs" --target $fuzzers
  seconds=${WQ_FUZZ_SECONDS:-20}
  # Each target keeps to a sandbox of its own: run with an empty home and no
  # XDG folders, anything that appears in that home escaped the sandbox.
  fuzz_home=$(mktemp -d)
  trap 'rm -rf "$fuzz_home"' EXIT
  for f in $fuzzers; do
    # Absolute paths: a target may change its working folder.
    corpus=$PWD/build/fuzz/corpus/$f
    mkdir -p "$corpus"
    seeds=()
    [ -d "fuzz/seeds/$f" ] && seeds=("$PWD/fuzz/seeds/$f")
    echo "fuzzing $f for ${seconds}s"
    env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_RUNTIME_DIR HOME="$fuzz_home" \
      build/fuzz/bin/$f -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
      "$corpus" "${seeds[@]}" >"build/fuzz/$f.log" 2>&1 || { tail -50 "build/fuzz/$f.log"; exit 1; }
    if [ -n "$(ls -A "$fuzz_home")" ]; then
      echo "$f wrote outside its sandbox:"; find "$fuzz_home"; exit 1
    fi
  done
fi
