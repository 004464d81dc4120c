#!/usr/bin/env bash
# HTTP server throughput against a bare Beast server on the same io threads (1 and 4),
# the bare handler with 2,000 idle keep-alive connections open, and the memory held by
# 800 connections with 60 KB of unfinished head.
# Usage: bench/http_server/run.sh [seconds-per-phase] [connections]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
[ -x "$build/bench/bench_http_server" ] || bash "$root/scripts/build.sh"
exec "$build/bench/bench_http_server" "$@"
