#!/usr/bin/env bash
# Builds the soak driver and the quillbrook binary in <build-dir>, then runs the soak.
# Usage: tests/soak/run.sh <build-dir> [seconds]   (seconds: argument, else SOAK_SECONDS, else 90)
# SOAK_CLIENTS sets the number of concurrent clients (default 8).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:?usage: run.sh <build-dir> [seconds]}"
seconds="${2:-${SOAK_SECONDS:-90}}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLBROOK_BUILD_BENCH=OFF -DQUILLBROOK_BUILD_SHELL=OFF
fi
cmake --build "$build" --target soak_test quillbrook -j"${SOAK_BUILD_JOBS:-2}"
exec "$build/tests/soak/soak_test" --binary "$build/quillbrook" --seconds "$seconds" \
  --clients "${SOAK_CLIENTS:-8}"
