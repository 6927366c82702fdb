#!/usr/bin/env bash
# Builds the module, the kernel and the fitsfilter program, then runs the
# program on the bundled sample: it lists the pages and converts each one
# to PNG in out/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

cmake --preset release >/dev/null
cmake --build --preset release --target fitsfilter_cli

tool=build/release/cli/fitsfilter
mkdir -p out
echo
echo "\$ fitsfilter info samples/sample.fits"
"$tool" info samples/sample.fits
echo
echo "\$ fitsfilter convert samples/sample.fits out/sample.png --all-pages"
"$tool" convert samples/sample.fits out/sample.png --all-pages
ls -l out/sample-*.png
