#!/usr/bin/python3
"""Adds tile-compressed seeds to the archive fuzz target's corpus.

    /usr/bin/python3 fuzz/make_archive_tiles.py fuzz/corpus/archive

One small file per algorithm of the tiled convention and integer depth
(astropy's CompImageHDU), square tiles that leave partial tiles at the
edges, quantized floats of both widths (each dither, a NaN, a constant
tile kept unquantized) and lossless ones, and, when fpack is installed,
one file whose tiles sit in the UNCOMPRESSED_DATA column (fpack -d), so
that the fuzzer starts inside every decoder. Needs astropy and numpy.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
from astropy.io import fits

out = sys.argv[1]
rng = np.random.default_rng(7)
images = {
    8: rng.integers(0, 256, (12, 16), dtype=np.uint8),
    16: (rng.normal(1000, 30, (12, 16))).astype(np.int16),
    32: (rng.normal(-5000, 3000, (12, 16))).astype(np.int32),
}
kinds = {
    "RICE_1": (8, 16, 32),
    "GZIP_1": (8, 16, 32),
    "GZIP_2": (16, 32),
    "PLIO_1": (8, 16),
    "HCOMPRESS_1": (16, 32),
}
for kind, depths in kinds.items():
    for bits in depths:
        data = np.abs(images[bits]) if kind == "PLIO_1" else images[bits]
        tile = [5, 4] if kind != "HCOMPRESS_1" else [16, 4]
        hdul = fits.HDUList([fits.PrimaryHDU(),
                             fits.CompImageHDU(data, compression_type=kind, tile_size=tile)])
        hdul.writeto(f"{out}/tiles-{kind.lower()}-{bits}.fits", overwrite=True, checksum=False)
# A lossy HCOMPRESS tile with smoothing.
fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(images[16], compression_type="HCOMPRESS_1",
                                                    hcomp_scale=2, hcomp_smooth=1)]).writeto(
    f"{out}/tiles-hcompress-lossy.fits", overwrite=True)
# Floating-point images: quantized (RICE_1 with each dither, GZIP_2) and
# lossless (GZIP_1).
reals = rng.normal(100, 5, (12, 16))
reals[2, 3] = np.nan
reals[7, :] = 4.5
for name, bits, kind, options in (
        ("rice-dither1", np.float32, "RICE_1", dict(quantize_method=1, dither_seed=17)),
        ("rice-dither2", np.float64, "RICE_1", dict(quantize_method=2, dither_seed=10000)),
        ("gzip2-nodither", np.float32, "GZIP_2", dict(quantize_method=-1)),
        ("gzip1-lossless", np.float64, "GZIP_1", dict(quantize_level=0))):
    fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(reals.astype(bits), compression_type=kind, tile_size=[5, 4],
                                                        **options)]).writeto(
        f"{out}/tiles-float-{name}.fits", overwrite=True, checksum=False)
# Tiles in the UNCOMPRESSED_DATA column.
if shutil.which("fpack"):
    with tempfile.TemporaryDirectory() as scratch:
        fits.PrimaryHDU(images[16]).writeto(f"{scratch}/plain.fits")
        target = f"{out}/tiles-nocompress-16.fits"
        if os.path.exists(target):
            os.remove(target)
        subprocess.run(["fpack", "-d", "-O", target, f"{scratch}/plain.fits"], check=True)
