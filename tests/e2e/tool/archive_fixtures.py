"""Writes the FITS files of the archive tests into the folder given.

Originals (plain single-image files, what each prepared page must match):
  orig8.fits, orig16.fits, orig32.fits   8-, 16- and 32-bit integer images
Shapes that archives ship:
  plain.fits     a 16-bit primary image and an 8-bit IMAGE extension, to be
                 compressed whole by the test
  mef.fits       an empty primary, then the 8-bit image (A), a BINTABLE, the
                 16-bit image (B) and the 32-bit image (C)
  tiles.fits     an empty primary, then the three images tile-compressed
                 (CompImageHDU: RICE_1, GZIP_1, GZIP_2)
  mixed.fits     the 8-bit image as the primary, then the 16-bit image
                 tile-compressed
  float.fits     an empty primary and a tile-compressed 32-bit float image
  corrupt.fits   tiles.fits's first image, GZIP_1, with bytes of a tile
                 overwritten
"""
import sys

import numpy as np
from astropy.io import fits

out = sys.argv[1]
rng = np.random.default_rng(20261224)
# Sizes that are not multiples of the tiles, and values over each full range.
u8 = rng.integers(0, 256, (37, 53), dtype=np.uint8)
i16 = rng.integers(-32768, 32768, (41, 67), dtype=np.int16)
i32 = rng.integers(-2**31, 2**31, (29, 35), dtype=np.int32)
images = [("A", u8), ("B", i16), ("C", i32)]

for bits, data in ((8, u8), (16, i16), (32, i32)):
    fits.PrimaryHDU(data).writeto(f"{out}/orig{bits}.fits", overwrite=True)

fits.HDUList([fits.PrimaryHDU(i16), fits.ImageHDU(u8)]).writeto(f"{out}/plain.fits", overwrite=True)

table = fits.BinTableHDU.from_columns([fits.Column(name="X", format="J", array=np.arange(10))])
fits.HDUList([fits.PrimaryHDU(), fits.ImageHDU(u8, name="A"), table, fits.ImageHDU(i16, name="B"),
              fits.ImageHDU(i32, name="C")]).writeto(f"{out}/mef.fits", overwrite=True)

fits.HDUList([fits.PrimaryHDU()] + [
    fits.CompImageHDU(data, name=name, compression_type=kind)
    for (name, data), kind in zip(images, ("RICE_1", "GZIP_1", "GZIP_2"))
]).writeto(f"{out}/tiles.fits", overwrite=True)

fits.HDUList([fits.PrimaryHDU(u8), fits.CompImageHDU(i16, name="B")]).writeto(f"{out}/mixed.fits", overwrite=True)

floating = rng.normal(100.0, 10.0, (40, 50)).astype(np.float32)
fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(floating, name="FLT")]).writeto(
    f"{out}/float.fits", overwrite=True)

# One 16-bit image in tiles of one row, each a gzip stream: the bytes in the
# middle of the heap belong to a tile whose stream then fails its check.
fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(i16, name="BAD", compression_type="GZIP_1")]).writeto(
    f"{out}/corrupt.fits", overwrite=True)
with fits.open(f"{out}/corrupt.fits") as hdul:
    info = hdul.fileinfo(1)
    header = hdul[1]._header
    heap = info["datLoc"] + header["NAXIS1"] * header["NAXIS2"]
    size = header["PCOUNT"]
with open(f"{out}/corrupt.fits", "r+b") as f:
    f.seek(heap + size // 2)
    f.write(b"\xff" * 64)
