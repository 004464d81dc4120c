#!/usr/bin/env bash
# Probe throughput against the local test target, beside the target's own capacity.
# Usage: bench/probe/run.sh [seconds-per-phase] [probe-threads]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
[ -x "$build/bench/bench_probe" ] || bash "$root/scripts/build.sh"
exec "$build/bench/bench_probe" "$@"
