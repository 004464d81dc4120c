#!/usr/bin/env bash
# Builds the xdb reader, the searcher pools and their tests with ThreadSanitizer into
# build-tsan/ and runs them (the rest of the project is not needed for these).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${BUILD_DIR:-$root/build-tsan}
mkdir -p "$out"
g++ -std=c++23 -fsanitize=thread -g -O1 -I"$root/src" -I"$root/tests" \
  "$root"/src/ipgeo/{xdb,searcher,searcher_pool,ip2region}.cpp \
  "$root"/tests/ipgeo/{xdb_test,service_test}.cpp \
  "$root"/tests/support/{xdb_maker,temp_dir}.cpp \
  -lgtest -lgtest_main -lfmt -pthread -o "$out/ipgeo_tsan"
TSAN_OPTIONS="halt_on_error=1 ${TSAN_OPTIONS:-}" "$out/ipgeo_tsan" "$@"
