#!/usr/bin/env bash
# HTTP server throughput: a bare handler, the install-mode chain, and the bare handler
# with 2,000 idle keep-alive connections open, as ratios of the first.
# Usage: bench/http_server/run.sh [seconds-per-phase] [connections]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
[ -x "$build/bench/bench_http_server" ] || bash "$root/scripts/build.sh"
exec "$build/bench/bench_http_server" "$@"
