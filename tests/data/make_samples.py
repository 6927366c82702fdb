"""Writes, with astropy, FITS files of the shapes the end-to-end tests read
as "files written by other software", into the folder given as the only
argument:

  mef-astropy.fits     16-bit primary 64x48 (EXTEND = T), 8-bit IMAGE 50x30,
                       a BINTABLE, 32-bit IMAGE 33x20
  cube8-astropy.fits   8-bit primary cube 64x48x3
  uint16-astropy.fits  unsigned 16-bit ramp 64x48, stored with BZERO = 32768
  checksum.fits        16-bit primary 30x40 and a BINTABLE, with checksums
  fixed-1890.fits      16-bit primary 100x100 with BZERO = 32768
  scale.fits           16-bit primary 20x21 with BSCALE and BZERO
  arange.fits          32-bit primary cube 11x10x7
  test0.fits           empty primary (NAXIS = 0), four 16-bit IMAGE 40x40
  zerowidth.fits       8-bit primary with NAXIS1 = 777777701 and NAXIS2 = 0,
                       then five BINTABLE extensions

Run with the system Python (python3-astropy, python3-numpy). Values are
drawn from a fixed seed, so every run writes the same pixels.
"""
import io
import os
import sys

import numpy as np
from astropy.io import fits


def table(rows, seed):
    random = np.random.default_rng(seed)
    return fits.BinTableHDU.from_columns([
        fits.Column(name="id", format="J", array=np.arange(rows, dtype=np.int32)),
        fits.Column(name="flux", format="D", array=random.normal(size=rows)),
        fits.Column(name="tag", format="8A", array=np.array(["t%d" % i for i in range(rows)])),
    ])


def main(folder):
    random = np.random.default_rng(1890)
    path = lambda name: os.path.join(folder, name)

    fits.HDUList([
        fits.PrimaryHDU(random.integers(-32768, 32768, (48, 64), dtype=np.int16)),
        fits.ImageHDU(random.integers(0, 256, (30, 50), dtype=np.uint8)),
        table(100, 1),
        fits.ImageHDU(random.integers(-2**31, 2**31, (20, 33), dtype=np.int32)),
    ]).writeto(path("mef-astropy.fits"), overwrite=True)

    fits.PrimaryHDU(random.integers(0, 256, (3, 48, 64), dtype=np.uint8)).writeto(
        path("cube8-astropy.fits"), overwrite=True)

    ramp = (np.arange(64 * 48, dtype=np.uint32) * 21).astype(np.uint16).reshape(48, 64)
    fits.PrimaryHDU(ramp).writeto(path("uint16-astropy.fits"), overwrite=True)

    fits.HDUList([
        fits.PrimaryHDU(random.integers(-1000, 1000, (40, 30), dtype=np.int16)),
        table(5, 2),
    ]).writeto(path("checksum.fits"), overwrite=True, checksum=True)

    fixed = fits.PrimaryHDU(random.integers(0, 65536, (100, 100), dtype=np.int32).astype(np.uint16))
    fixed.writeto(path("fixed-1890.fits"), overwrite=True)

    scaled = fits.PrimaryHDU(random.normal(1500.0, 300.0, (21, 20)))
    scaled.scale("int16", bscale=0.045777764213996, bzero=1500.0)
    scaled.writeto(path("scale.fits"), overwrite=True)

    fits.PrimaryHDU(np.arange(7 * 10 * 11, dtype=np.int32).reshape(7, 10, 11)).writeto(
        path("arange.fits"), overwrite=True)

    empty = fits.PrimaryHDU()
    empty.header["BITPIX"] = 16
    empty.header["BZERO"] = 32768.0
    empty.header["BSCALE"] = 1.0
    fits.HDUList([empty] + [
        fits.ImageHDU(random.integers(-32768, 32768, (40, 40), dtype=np.int16)) for _ in range(4)
    ]).writeto(path("test0.fits"), overwrite=True)

    # astropy writes a primary header from its data; the empty primary it
    # writes (one block, no data) is replaced by a header that declares
    # 777777701 x 0 samples, which is still no data.
    tables = fits.HDUList([fits.PrimaryHDU()] + [table(rows, 10 + rows) for rows in (1, 29, 20, 45, 190)])
    body = io.BytesIO()
    tables.writeto(body)
    header = fits.Header()
    header["SIMPLE"] = True
    header["BITPIX"] = 8
    header["NAXIS"] = 2
    header["NAXIS1"] = 777777701
    header["NAXIS2"] = 0
    header["EXTEND"] = True
    block = header.tostring().encode("ascii")
    assert len(block) == 2880
    with open(path("zerowidth.fits"), "wb") as out:
        out.write(block + body.getvalue()[2880:])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_samples.py FOLDER")
    main(sys.argv[1])
