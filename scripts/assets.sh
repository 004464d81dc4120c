#!/usr/bin/env bash
# Copies the front-end packages the site serves (the boxicons icon font) from
# node_modules into site/static/vendor (ignored by git). Without node_modules the
# pages still work, only without icons.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src="$root/node_modules/boxicons"
dst="$root/site/static/vendor/boxicons"
if [ ! -f "$src/css/boxicons.min.css" ]; then
  echo "[assets] node_modules/boxicons missing (run npm ci); icons will not show" >&2
  exit 0
fi
mkdir -p "$dst/css" "$dst/fonts"
cp -p "$src/css/boxicons.min.css" "$dst/css/"
cp -p "$src/fonts/boxicons.woff2" "$src/fonts/boxicons.woff" "$src/fonts/boxicons.ttf" "$dst/fonts/"
cp -p "$src/LICENSE" "$dst/"
