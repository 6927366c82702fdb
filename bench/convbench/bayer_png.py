"""The zscale colour picture of an RGGB camera frame as a user of astropy,
numpy and Pillow makes it.

    /usr/bin/python3 bayer_png.py IN.fits OUT.png

Reads the primary page with astropy.io.fits (BZERO applied: a 16-bit
frame with BZERO 32768 reads as unsigned samples), takes the zscale
interval of the whole mosaic (one interval for all three colours) through
a linear stretch, in place in float32, demosaics the stretched mosaic
bilinearly with numpy (the standard 3 x 3 kernels as sums of shifted
slices of the mosaic, its borders mirrored), maps [0, 1] onto 0..255 and
saves an 8-bit RGB PNG with Pillow at its defaults. The pattern names the
colours of the first two stored rows (red at the first sample of the
first row); the top row of the picture is the last row of the file.
"""

import sys

import numpy as np
from astropy.io import fits
from astropy.visualization import LinearStretch, ZScaleInterval
from PIL import Image

# The colour index of each sample of an RGGB cell, by row then column
# parity: 0 red, 1 green, 2 blue.
RGGB = np.array([[0, 1], [1, 2]])


def bilinear(mosaic):
    """The three colour planes of a float32 RGGB mosaic, each missing
    sample the mean of its nearest neighbours of that colour: the masked
    mosaic convolved with [[1,2,1],[2,4,2],[1,2,1]] / 4 for red and blue,
    with [[0,1,0],[1,4,1],[0,1,0]] / 4 for green. Mirroring the border
    without repeating it keeps the pattern's parity, so the border samples
    interpolate as the inner ones do."""
    height, width = mosaic.shape
    padded = np.pad(mosaic, 1, mode="reflect")
    # A padded sample (y, x) is the mosaic's (y - 1, x - 1) or its mirror,
    # of the same parity.
    rows = (np.arange(height + 2) + 1) % 2
    cols = (np.arange(width + 2) + 1) % 2
    colour = RGGB[rows[:, None], cols[None, :]]

    def tap(plane, dy, dx):
        return plane[1 + dy:1 + dy + height, 1 + dx:1 + dx + width]

    planes = []
    for c in range(3):
        seen = padded * (colour == c)
        out = tap(seen, 0, 0) * np.float32(4)
        sides = tap(seen, -1, 0) + tap(seen, 1, 0)
        sides += tap(seen, 0, -1)
        sides += tap(seen, 0, 1)
        if c == 1:
            out += sides
        else:
            out += sides * np.float32(2)
            out += tap(seen, -1, -1)
            out += tap(seen, -1, 1)
            out += tap(seen, 1, -1)
            out += tap(seen, 1, 1)
        out *= np.float32(0.25)
        planes.append(out)
    return planes


def main(source, target):
    data = fits.getdata(source)
    scaled = np.empty(data.shape, np.float32)
    ZScaleInterval()(data, out=scaled)
    LinearStretch()(scaled, out=scaled)
    rgb = np.empty(data.shape + (3,), np.uint8)
    for c, plane in enumerate(bilinear(scaled)):
        rgb[:, :, c] = np.floor(plane[::-1] * 255 + 0.5)
    Image.fromarray(rgb, "RGB").save(target)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: bayer_png.py IN.fits OUT.png")
    main(sys.argv[1], sys.argv[2])
