#!/usr/bin/env bash
# Configures and builds into build/ (or $BUILD_DIR). Extra arguments go to cmake.
# BUILD_TARGETS="tilvar" builds only those targets (make run builds the server alone;
# tests and benchmarks are built by make test and make bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
if [ ! -f "$build/build.ninja" ] || [ $# -gt 0 ]; then
  cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
fi
# shellcheck disable=SC2086
ninja -C "$build" -j "${TILVAR_JOBS:-$(nproc)}" ${BUILD_TARGETS:-}
bash "$root/scripts/assets.sh"
