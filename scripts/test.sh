#!/usr/bin/env bash
# Sets everything up and runs every test: packages, build, a throwaway MariaDB
# on loopback (stopped on every exit), unit and end-to-end tests, CTest's summary.
# TILVAR_SANITIZE=1 builds with AddressSanitizer + UndefinedBehaviorSanitizer into
# build-asan/ (or $BUILD_DIR) and fails when any process of the run reported a fault.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/deps.sh
if [ -f package-lock.json ] && ! { [ -d node_modules ] && npm ls >/dev/null 2>&1; }; then
  # A node_modules that links to another checkout's folder is not ours to empty: npm ci
  # would delete that checkout's packages through the link. Install into our own folder.
  [ -L node_modules ] && rm node_modules
  npm ci --no-audit --no-fund --loglevel=error
fi
sanitize=${TILVAR_SANITIZE:-0}
# The server of the test build asks the hub stand-in (the tests point this name at it).
hub=-DTILVAR_HUB_BASE_OVERRIDE=http://hub.tilvar.test
if [ "$sanitize" = 1 ]; then
  export BUILD_DIR=${BUILD_DIR:-$root/build-asan}
  if [ -f "$BUILD_DIR/CMakeCache.txt" ] && grep -q '^TILVAR_SANITIZE:BOOL=ON' "$BUILD_DIR/CMakeCache.txt"; then
    bash scripts/build.sh "$hub"
  else
    bash scripts/build.sh -DTILVAR_SANITIZE=ON "$hub"
  fi
else
  bash scripts/build.sh "$hub"
fi

source scripts/throwaway_db.sh
start_throwaway_db
echo "[test] MariaDB on 127.0.0.1:$TILVAR_TEST_DB_PORT"

build=${BUILD_DIR:-$root/build}
cd "$build"
if [ "$sanitize" != 1 ]; then
  ctest --output-on-failure -j "${TILVAR_JOBS:-$(nproc)}" "$@"
  exit
fi

# Every process of the run (test binaries, the servers they start) reports into this
# folder; a fault in a child whose exit status no test looks at still fails the run.
reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# One log_path for both: the runtimes share it, and differing values lose leak reports.
# UndefinedBehaviorSanitizer halts (its reports go to stderr whatever the path), so undefined
# behaviour fails the test that met it.
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:log_path=$reports/san"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/san"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
status=0
ctest --output-on-failure -j "${TILVAR_JOBS:-$(nproc)}" "$@" || status=$?
if compgen -G "$reports/*" >/dev/null; then
  echo "[test] sanitizer reports:" >&2
  for f in "$reports"/*; do
    echo "==== $f" >&2
    cat "$f" >&2
  done
  [ "$status" = 0 ] && status=1
fi
exit "$status"
