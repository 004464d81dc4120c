#!/usr/bin/env bash
# Runs the benchmarks: bench/run.sh [name ...] (default: every bench/<name>/run.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/build.sh"
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for d in "$root"/bench/*/; do [ -f "$d/run.sh" ] && names+=("$(basename "$d")"); done
fi
for n in "${names[@]}"; do
  echo "== bench $n"
  bash "$root/bench/$n/run.sh"
done
