#!/usr/bin/python3
"""Writes the colour pictures the README's viewer screenshots show.

    /usr/bin/python3 scripts/colour-samples.py OUTDIR

OUTDIR/cube.fits: a float32 cube of three planes (red, green, blue) of a
synthetic scene, a sky gradient with coloured discs and a bar;
OUTDIR/bayer.fits: the same scene as a 16-bit camera frame, mosaicked
through an RGGB pattern and stored top row first (BAYERPAT, ROWORDER), as
capture programs write them. Needs python3-astropy and python3-numpy.
"""
import os
import sys

import numpy as np
from astropy.io import fits


def scene(width=480, height=320):
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    rgb = np.empty((3, height, width))
    rgb[0] = 0.15 + 0.25 * y / height
    rgb[1] = 0.10 + 0.20 * x / width
    rgb[2] = 0.35 + 0.30 * (1 - y / height)
    for cx, cy, r, colour in ((120, 110, 60, (0.95, 0.25, 0.15)), (300, 150, 80, (0.2, 0.85, 0.3)),
                              (390, 240, 50, (0.25, 0.35, 0.95))):
        inside = (x - cx) ** 2 + (y - cy) ** 2 < r * r
        for c in range(3):
            rgb[c][inside] = colour[c]
    bar = (y > 260) & (y < 285) & (x > 40) & (x < 260)
    for c, v in enumerate((0.95, 0.9, 0.2)):
        rgb[c][bar] = v
    return rgb


def main(folder):
    os.makedirs(folder, exist_ok=True)
    rgb = scene()
    # FITS rows go bottom up: the scene's top row is the cube's last.
    fits.PrimaryHDU(rgb[:, ::-1].astype(np.float32)).writeto(os.path.join(folder, "cube.fits"), overwrite=True)
    mosaic = np.empty(rgb.shape[1:])
    mosaic[0::2, 0::2] = rgb[0, 0::2, 0::2]
    mosaic[0::2, 1::2] = rgb[1, 0::2, 1::2]
    mosaic[1::2, 0::2] = rgb[1, 1::2, 0::2]
    mosaic[1::2, 1::2] = rgb[2, 1::2, 1::2]
    header = fits.Header([("BAYERPAT", "RGGB"), ("ROWORDER", "TOP-DOWN")])
    frame = np.clip(np.rint(mosaic * 60000), 0, 65535).astype(np.uint16)
    fits.PrimaryHDU(frame, header=header).writeto(os.path.join(folder, "bayer.fits"), overwrite=True)


if __name__ == "__main__":
    main(sys.argv[1])
