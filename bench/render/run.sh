#!/usr/bin/env bash
# Page rendering throughput from the real templates and language packs.
# Usage: bench/render/run.sh [seconds-per-case]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
[ -x "$build/bench/bench_render" ] || bash "$root/scripts/build.sh"
"$build/bench/bench_render" "$@"
