#!/usr/bin/env bash
# Thumbnails against full-size conversions and vips, in one run on one file:
# an 8192 x 8192 16-bit page (a sky of noise and stars) made to a 256-pixel
# PNG (zscale, box filter), the same page converted whole (16-bit PNG as
# delivered, and 8-bit through zscale), and `vips thumbnail` of it.
#
#   bench/thumbnail.sh [BUILD_DIR] [WORK_DIR]
#
# BUILD_DIR defaults to build/release; WORK_DIR (about 450 MB) to a new
# temporary folder, removed afterwards. Needs /usr/bin/python3 with astropy
# and numpy to write the page; vips (libvips-tools) is run when present.
set -euo pipefail
build=${1:-build/release}
tool=$build/cli/fitsfilter
work=${2:-}
if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"

/usr/bin/python3 - "$work/sky-8192.fits" <<'PY'
import sys
import numpy as np
from astropy.io import fits
rng = np.random.default_rng(1)
n = 8192
page = rng.normal(1000, 30, (n, n)).astype(np.float32)
stars = rng.integers(0, n, (20000, 2))
page[stars[:, 0], stars[:, 1]] += rng.uniform(500, 30000, len(stars)).astype(np.float32)
fits.PrimaryHDU(np.clip(np.rint(page), 0, 65535).astype(np.uint16)).writeto(sys.argv[1], overwrite=True)
PY
in=$work/sky-8192.fits
cat "$in" > /dev/null  # warm the page cache

measure() {
  local label=$1
  shift
  /usr/bin/time -f "$label|%e|%M" "$@" > /dev/null 2>> "$work/times" || echo "$label|failed|" >> "$work/times"
}
: > "$work/times"
measure "fitsfilter --stretch zscale --thumbnail 256" "$tool" convert "$in" "$work/thumb.png" --stretch zscale --thumbnail 256
measure "fitsfilter, full size (16-bit PNG)" "$tool" convert "$in" "$work/full16.png"
measure "fitsfilter --stretch zscale, full size (8-bit PNG)" "$tool" convert "$in" "$work/full8.png" --stretch zscale
if command -v vips > /dev/null; then
  measure "vips thumbnail 256" vips thumbnail "$in" "$work/vips.png" 256
else
  echo "vips thumbnail 256|not installed (libvips-tools)|" >> "$work/times"
fi

printf '%-52s %10s %12s\n' "8192 x 8192 16-bit FITS to PNG" "seconds" "peak MiB"
grep '|' "$work/times" | while IFS='|' read -r label secs kb; do
  if [ -n "$kb" ]; then
    printf '%-52s %10s %12d\n' "$label" "$secs" $((kb / 1024))
  else
    printf '%-52s %10s\n' "$label" "$secs"
  fi
done
