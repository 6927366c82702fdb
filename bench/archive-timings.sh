#!/usr/bin/env bash
# Times the program on files as archives ship them against its peers, in one
# run on the same files: expanding a gzip file or a tile-compressed image
# inside the program, against gunzip or funpack piping into it and against
# the decompressors alone. Prints the median wall time of each command.
#
#   bench/archive-timings.sh PROGRAM [DIR]    (DIR: where the files go,
#                                              default /dev/shm or /tmp)
# Needs /usr/bin/python3 with astropy and numpy, gzip and fpack/funpack.
set -euo pipefail

program=$(realpath "$1")
dir=${2:-$( [ -d /dev/shm ] && echo /dev/shm || echo /tmp )}
work=$(mktemp -d "$dir/archive-timings-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
reps=${REPS:-5}

# An 8192 x 8192 16-bit sky: background with noise and 2,000 small stars.
/usr/bin/python3 - <<'PY'
import numpy as np
from astropy.io import fits
rng = np.random.default_rng(3)
n = 8192
d = (1000 + rng.normal(0, 30, (n, n))).astype(np.int16)
for _ in range(2000):
    y, x = rng.integers(0, n - 8, 2)
    d[y:y + 8, x:x + 8] += rng.integers(100, 20000) // 8
fits.PrimaryHDU(d).writeto("sky.fits", overwrite=True)
PY
gzip -6 -c sky.fits > sky.fits.gz
fpack -O sky.fits.fz sky.fits
ls -l sky.fits sky.fits.gz sky.fits.fz | awk '{print $5, $9}'

median() {
    local label=$1; shift
    local times=()
    for _ in $(seq "$reps"); do
        local start end
        start=$(date +%s.%N)
        bash -c "$*" >/dev/null 2>&1
        end=$(date +%s.%N)
        times+=("$(echo "$end - $start" | bc)")
    done
    printf '%-58s %6.3f s\n' "$label" "$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (reps + 1) / 2 ))p")"
}

f=$program
median "fitsfilter convert sky.fits (plain, the floor)"        "$f convert sky.fits out.pgm"
median "gunzip -c sky.fits.gz > /dev/null"                     "gunzip -c sky.fits.gz > /dev/null"
median "fitsfilter convert sky.fits.gz"                        "$f convert sky.fits.gz out.pgm"
median "gunzip -c sky.fits.gz | fitsfilter convert -"          "gunzip -c sky.fits.gz | $f convert - out.pgm"
median "fitsfilter info sky.fits.gz (expansion only)"          "$f info sky.fits.gz"
median "funpack -S sky.fits.fz > /dev/null"                    "funpack -S sky.fits.fz > /dev/null"
median "fitsfilter convert sky.fits.fz"                        "$f convert sky.fits.fz out.pgm"
median "funpack -S sky.fits.fz | fitsfilter convert -"         "funpack -S sky.fits.fz | $f convert - out.pgm"
