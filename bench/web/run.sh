#!/usr/bin/env bash
# The signed-in monitor list (GET /api/user/monitors) of the real binary under wrk, beside our
# server's trivial-answer ceiling measured in the same run.
# Usage: bench/web/run.sh [seconds-per-phase=10] [monitors=1000]
#        bench/web/run.sh checklogs [seconds-per-scenario=5] [connections=4] [scenario-name-part]
#        bench/web/run.sh pages [seconds-per-phase=10] [connections=64] [traced-requests=200]
#          rendered pages (themed 404, home, user page) beside a static file, with strace counts
#        bench/web/run.sh captcha [seconds=10] [connections=16]
#          the captcha endpoint: answers/s and the server's CPU per answer
#        bench/web/run.sh captcha-flood [seconds=120] [connections=16] [flood-name-part]
#          captcha floods from 1,000 IPv4 addresses and from one IPv6 /48: do users' captchas survive
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
[ -x "$build/bench/bench_web" ] || bash "$root/scripts/build.sh"
source "$root/scripts/throwaway_db.sh"
[ -n "${TILVAR_TEST_DB_HOST:-}" ] || start_throwaway_db
"$build/bench/bench_web" "$@"
