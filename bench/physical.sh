#!/usr/bin/env bash
# Pictures of physical values (fitshost/view/PhysicalStretch) on an 8192 x 8192
# float32 page, a sky of noise and stars with one pixel in a thousand NaN:
# each interval's 8-bit picture with an alpha channel, and the 16-bit
# picture without a stretch, through tests/view/physical_picture; then
# astropy doing the zscale picture of the same file, as a peer.
#
#   bench/physical.sh [BUILD_DIR] [WORK_DIR] [THREADS]
#
# BUILD_DIR defaults to build/release; WORK_DIR (about 260 MB) to a new
# temporary folder, removed afterwards; THREADS to every core. Seconds are
# the fastest of five pictures made from the file's bytes in memory (the
# file's reading excluded); peak MiB is the whole process's, the file's
# 256 MiB included. Needs /usr/bin/python3 with numpy (and astropy for the
# peer).
set -euo pipefail
build=${1:-build/release}
program=$build/tests/view/physical_picture
work=${2:-}
threads=${3:-0}
if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
in=$work/sky-8192-float.fits

/usr/bin/python3 - "$in" <<'PY'
import sys
import numpy as np
rng = np.random.default_rng(1)
n = 8192
page = rng.normal(1000, 30, (n, n)).astype(np.float32)
stars = rng.integers(0, n, (20000, 2))
page[stars[:, 0], stars[:, 1]] += rng.uniform(500, 30000, len(stars)).astype(np.float32)
page.flat[rng.choice(page.size, page.size // 1000, replace=False)] = np.nan
cards = [("SIMPLE", "T"), ("BITPIX", "-32"), ("NAXIS", "2"), ("NAXIS1", str(n)), ("NAXIS2", str(n))]
header = "".join(f"{k:<8}= {v:>20}".ljust(80) for k, v in cards) + "END".ljust(80)
with open(sys.argv[1], "wb") as f:
    f.write(header.ljust(2880).encode("ascii"))
    f.write(page.astype(">f4").tobytes())
    f.write(b"\0" * (-page.nbytes % 2880))
PY
cat "$in" > /dev/null  # warm the page cache

: > "$work/times"
for stretch in zscale zscale,asinh percentile minmax none; do
  seconds=$(/usr/bin/time -f "%M" -o "$work/peak" "$program" "$in" /dev/null /dev/null --stretch "$stretch" \
              --threads "$threads" --time --repeat 5 2>&1 >/dev/null | sed -n 's/^picture \([0-9.]*\) s$/\1/p')
  echo "--stretch $stretch|$seconds|$(cat "$work/peak")" >> "$work/times"
done
if /usr/bin/python3 -c "import astropy" 2> /dev/null; then
  /usr/bin/time -f "%M" -o "$work/peak" /usr/bin/python3 - "$in" > "$work/peer" <<'PY'
import sys
import time
import numpy as np
from astropy.io import fits
from astropy.visualization import ZScaleInterval
data = fits.getdata(sys.argv[1])
start = time.perf_counter()
low, high = ZScaleInterval().get_limits(data)
levels = np.floor(np.clip((data - low) / (high - low), 0, 1) * 255 + 0.5)
grey = np.where(np.isfinite(data), levels, 0).astype(np.uint8)
alpha = np.isfinite(data).astype(np.uint8) * 255
print(f"{time.perf_counter() - start:.3f}")
PY
  echo "astropy ZScaleInterval, levels and alpha in numpy|$(cat "$work/peer")|$(cat "$work/peak")" >> "$work/times"
fi

printf '%-52s %10s %12s\n' "8192 x 8192 float32 page to a picture" "seconds" "peak MiB"
while IFS='|' read -r label secs kb; do
  printf '%-52s %10s %12d\n' "$label" "$secs" $((kb / 1024))
done < "$work/times"
