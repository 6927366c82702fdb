#!/usr/bin/python3
"""Writes sample.fits, the picture the project ships: three pages of one
synthetic sky, one at each depth the filter reads.

  page 1  16-bit primary, 256 x 256: a spiral galaxy in a star field
  page 2   8-bit IMAGE extension, 200 x 150: a ring nebula
  page 3  32-bit IMAGE extension, 128 x 128: the galaxy's signed residual map

Run it with the system Python (astropy and numpy from the distribution):
    /usr/bin/python3 samples/make_sample.py samples/sample.fits
The output is the same on every run (fixed random seed, no dates).
"""
import sys

import numpy as np
from astropy.io import fits

rng = np.random.default_rng(20261222)


def stretch(image, soft):
    """asinh stretch to 0..1, so faint arms and bright cores both show."""
    image = np.arcsinh(np.clip(image, 0, None) / soft)
    return image / image.max()


def add_stars(sky, count, brightest, sigma=0.9):
    h, w = sky.shape
    y, x = np.mgrid[0:h, 0:w]
    for _ in range(count):
        cx, cy = rng.uniform(0, w), rng.uniform(0, h)
        flux = brightest * rng.pareto(1.6) / 20
        s = sigma * rng.uniform(0.8, 1.3)
        r2 = (x - cx) ** 2 + (y - cy) ** 2
        sky += flux * np.exp(-r2 / (2 * s * s))
    return sky


def galaxy(size):
    y, x = np.mgrid[0:size, 0:size].astype(float)
    c = (size - 1) / 2
    # A tilted disc: squash along one axis, then turn.
    tilt, turn = 0.62, 0.5
    dx, dy = x - c, y - c
    u = dx * np.cos(turn) + dy * np.sin(turn)
    v = (-dx * np.sin(turn) + dy * np.cos(turn)) / tilt
    r = np.hypot(u, v)
    theta = np.arctan2(v, u)
    bulge = 9.0 * np.exp(-(r / (size * 0.035)) ** 0.8)
    disc = 1.4 * np.exp(-r / (size * 0.16))
    arms = 1 + 0.85 * np.cos(2 * (theta - 2.6 * np.log(r + 4)))
    dust = 1 - 0.35 * np.exp(-((np.cos(2 * (theta - 2.6 * np.log(r + 4)) + 1) ** 2) / 0.08)) * (r > size * 0.05)
    return bulge + disc * arms * dust


def primary():
    size = 256
    sky = galaxy(size) * 40
    add_stars(sky, 160, 900)
    sky += rng.normal(0.6, 0.25, sky.shape)
    # Stored as unsigned 16-bit (BZERO 32768), so the loader's offset turns
    # the samples back into these levels.
    return (stretch(sky, 1.5) * 65535).astype(np.uint16)


def nebula():
    h, w = 150, 200
    y, x = np.mgrid[0:h, 0:w].astype(float)
    dx, dy = (x - 104) / 1.15, y - 73
    r = np.hypot(dx, dy)
    ring = np.exp(-((r - 38) / 7.5) ** 2) * (1 + 0.3 * np.cos(3 * np.arctan2(dy, dx)))
    halo = 0.1 * np.exp(-((r - 50) / 14) ** 2) + 0.12 * (r < 36)
    core = 1.6 * np.exp(-(r / 2.2) ** 2)
    sky = (ring + halo + core) * 60
    add_stars(sky, 70, 500, sigma=0.8)
    sky += rng.normal(0.5, 0.2, sky.shape)
    return (stretch(sky, 4) * 255).astype(np.uint8)


def residuals():
    size = 128
    model = galaxy(size)
    wobble = np.sin(np.mgrid[0:size, 0:size][1] / 9.0) * np.cos(np.mgrid[0:size, 0:size][0] / 13.0)
    residual = (model - np.roll(model, 3, axis=1)) * 4e5 + wobble * 2e4 + rng.normal(0, 4e3, model.shape)
    return residual.astype(np.int32)


def main(path):
    head = fits.PrimaryHDU(primary())
    head.header["OBJECT"] = ("synthetic spiral", "made by make_sample.py")
    pages = [
        head,
        fits.ImageHDU(nebula(), name="NEBULA"),
        fits.ImageHDU(residuals(), name="RESIDUAL"),
    ]
    fits.HDUList(pages).writeto(path, overwrite=True)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "sample.fits")
