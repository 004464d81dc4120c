#!/usr/bin/env bash
# The monitoring worker under load against a private MariaDB and the local test target.
# Usage: bench/engine/run.sh [monitors] [seconds] [batch] [concurrency] [interval]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
[ -x "$build/bench/bench_engine" ] || bash "$root/scripts/build.sh"
source "$root/scripts/throwaway_db.sh"
[ -n "${TILVAR_TEST_DB_HOST:-}" ] || start_throwaway_db
"$build/bench/bench_engine" "$@"
