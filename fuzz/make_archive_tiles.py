#!/usr/bin/python3
"""Adds tile-compressed seeds to the archive fuzz target's corpus.

    /usr/bin/python3 fuzz/make_archive_tiles.py fuzz/corpus/archive

One small file per algorithm of the tiled convention and integer depth
(astropy's CompImageHDU), square tiles that leave partial tiles at the
edges, and, when fpack is installed, one file whose tiles sit in the
UNCOMPRESSED_DATA column (fpack -d), so that the fuzzer starts inside every
decoder. Needs astropy and numpy.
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
# Tiles in the UNCOMPRESSED_DATA column.
if shutil.which("fpack"):
    with tempfile.TemporaryDirectory() as scratch:
        fits.PrimaryHDU(images[16]).writeto(f"{scratch}/plain.fits")
        target = f"{out}/tiles-nocompress-16.fits"
        if os.path.exists(target):
            os.remove(target)
        subprocess.run(["fpack", "-d", "-O", target, f"{scratch}/plain.fits"], check=True)
