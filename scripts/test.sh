#!/usr/bin/env bash
# Sets everything up and runs every test: packages, build, a throwaway MariaDB
# on loopback (stopped on every exit), unit and end-to-end tests, CTest's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/deps.sh
if [ -f package-lock.json ]; then
  [ -d node_modules ] && npm ls >/dev/null 2>&1 || npm ci --no-audit --no-fund --loglevel=error
fi
bash scripts/build.sh

source scripts/throwaway_db.sh
start_throwaway_db
echo "[test] MariaDB on 127.0.0.1:$TILVAR_TEST_DB_PORT"

cd "${BUILD_DIR:-$root/build}"
ctest --output-on-failure -j "${TILVAR_JOBS:-$(nproc)}" "$@"
