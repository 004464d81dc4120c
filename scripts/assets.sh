#!/usr/bin/env bash
# Copies the front-end packages the site serves (the boxicons icon font and the uPlot
# chart library) from node_modules into site/static/vendor (ignored by git). Without
# node_modules the pages still work, only without icons and charts.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
uplot_src="$root/node_modules/uplot/dist"
uplot_dst="$root/site/static/vendor/uplot"
if [ -f "$uplot_src/uPlot.iife.min.js" ]; then
  mkdir -p "$uplot_dst"
  cp -p "$uplot_src/uPlot.iife.min.js" "$uplot_src/uPlot.min.css" "$uplot_dst/"
  cp -p "$root/node_modules/uplot/LICENSE" "$uplot_dst/"
else
  echo "[assets] node_modules/uplot missing (run npm ci); charts will not show" >&2
fi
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
