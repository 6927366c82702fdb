"""The zscale picture of a FITS page as a user of astropy and Pillow makes it.

    /usr/bin/python3 zscale_png.py IN.fits OUT.png

Reads the primary page with astropy.io.fits, takes the zscale interval of
its finite values (astropy's ZScaleInterval leaves NaN out) through a linear
stretch, maps [0, 1] onto 0..255 and saves an 8-bit PNG with Pillow: grey
and alpha when the page has NaN (transparent there), grey alone otherwise.
The top row of the picture is the last row of the file.
"""

import sys

import numpy as np
from astropy.io import fits
from astropy.visualization import LinearStretch, ZScaleInterval
from PIL import Image


def main(source, target):
    data = fits.getdata(source)
    scaled = (LinearStretch() + ZScaleInterval())(data)
    finite = np.isfinite(data)
    grey = np.floor(np.nan_to_num(scaled, nan=0.0) * 255 + 0.5).astype(np.uint8)[::-1]
    if finite.all():
        picture = Image.fromarray(grey, "L")
    else:
        alpha = (finite[::-1] * np.uint8(255)).astype(np.uint8)
        picture = Image.fromarray(np.dstack((grey, alpha)), "LA")
    picture.save(target)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: zscale_png.py IN.fits OUT.png")
    main(sys.argv[1], sys.argv[2])
