#!/usr/bin/env bash
# Database layer throughput against a private MariaDB, beside raw Connector/C on one connection.
# Usage: bench/db/run.sh [seconds-per-phase] [threads]
# Uses TILVAR_TEST_DB_* when set, else starts (and stops) a throwaway server.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
[ -x "$build/bench/bench_db" ] || bash "$root/scripts/build.sh"
if [ -z "${TILVAR_TEST_DB_HOST:-}" ]; then
  dir=$(mktemp -d /tmp/tilvar-benchdb.XXXXXX)
  trap 'bash "$root/scripts/mariadb.sh" stop "$dir" || true; rm -rf "$dir"' EXIT INT TERM
  port=$(bash "$root/scripts/mariadb.sh" start "$dir")
  export TILVAR_TEST_DB_HOST=127.0.0.1 TILVAR_TEST_DB_PORT="$port" TILVAR_TEST_DB_USER=tilvar TILVAR_TEST_DB_PASSWORD=tilvar
fi
"$build/bench/bench_db" "$@"
