#!/usr/bin/env bash
# The monitoring worker under load against a private MariaDB and the local test target.
# Usage: bench/engine/run.sh [monitors] [seconds] [batch] [concurrency] [interval]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
[ -x "$build/bench/bench_engine" ] || bash "$root/scripts/build.sh"
if [ -z "${TILVAR_TEST_DB_HOST:-}" ]; then
  dbdir=$(mktemp -d /tmp/tilvar-benchdb.XXXXXX)
  trap 'bash "$root/scripts/mariadb.sh" stop "$dbdir" || true; rm -rf "$dbdir"' EXIT INT TERM
  port=$(bash "$root/scripts/mariadb.sh" start "$dbdir")
  export TILVAR_TEST_DB_HOST=127.0.0.1 TILVAR_TEST_DB_PORT="$port" TILVAR_TEST_DB_USER=tilvar TILVAR_TEST_DB_PASSWORD=tilvar
fi
"$build/bench/bench_engine" "$@"
