#!/usr/bin/env bash
# Database layer throughput against a private MariaDB, beside raw Connector/C on one connection.
# Usage: bench/db/run.sh [seconds-per-phase] [threads]
# Uses TILVAR_TEST_DB_* when set, else starts (and stops) a throwaway server.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
[ -x "$build/bench/bench_db" ] || bash "$root/scripts/build.sh"
source "$root/scripts/throwaway_db.sh"
[ -n "${TILVAR_TEST_DB_HOST:-}" ] || start_throwaway_db
"$build/bench/bench_db" "$@"
