#!/usr/bin/python3
"""Writes the seed corpus of the RICE_1 and PLIO_1 tile decoders' fuzz targets.

    /usr/bin/python3 fuzz/make_rice_plio_corpus.py fuzz/corpus

Compresses small images with astropy (RICE_1 at each of BYTEPIX 1, 2 and 4,
PLIO_1 for integer masks), takes their tiles' bytes from the heap, and
writes each tile behind the target's parameter bytes (see fuzz/fuzz_rice.cpp
and fuzz/fuzz_plio.cpp):

    <folder>/rice/<width>-<kind>    flat, smooth, spiky and noisy rows, and
                                    a tile of one value
    <folder>/plio/<kind>            runs, single pixels, values up to
                                    2^24 - 1, and an all-zero mask

Needs astropy and numpy for the distribution's interpreter.
"""
import io
import os
import struct
import sys

import numpy as np
from astropy.io import fits

# The width selector of fuzz_rice.cpp's first byte.
WIDTH_SELECTOR = {1: 0, 2: 1, 4: 2}
DTYPES = {1: np.uint8, 2: np.int16, 4: np.int32}


def tiles(data, compression):
    """The compressed bytes of each row tile, as stored in the heap."""
    buffer = io.BytesIO()
    fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(data, compression_type=compression)]).writeto(buffer)
    buffer.seek(0)
    with fits.open(buffer, disable_image_compression=True) as hdus:
        table = hdus[1]
        header = table.header
        block = next((header["ZVAL%d" % i] for i in range(1, 10) if header.get("ZNAME%d" % i) == "BLOCKSIZE"), 32)
        column = table.data["COMPRESSED_DATA"]
        if compression == "PLIO_1":
            return block, [np.asarray(column[i]).astype(">i2").tobytes() for i in range(len(column))]
        return block, [np.asarray(column[i]).astype(np.uint8).tobytes() for i in range(len(column))]


def rows(kind, bytepix, width, random):
    info = np.iinfo(DTYPES[bytepix])
    middle = (int(info.min) + int(info.max)) // 2
    if kind == "flat":
        values = np.full(width, middle + 3)
    elif kind == "smooth":
        values = middle + np.cumsum(random.integers(-3, 4, width))
    elif kind == "spiky":
        values = np.full(width, middle) + np.where(random.integers(0, 16, width) == 0, 100, 0)
    else:
        values = random.integers(int(info.min), int(info.max), width, endpoint=True)
    return np.clip(values, info.min, info.max).astype(DTYPES[bytepix])


def main(folder):
    random = np.random.default_rng(20261226)
    written = 0
    os.makedirs(os.path.join(folder, "rice"), exist_ok=True)
    os.makedirs(os.path.join(folder, "plio"), exist_ok=True)

    for bytepix in (1, 2, 4):
        for kind, width in (("flat", 100), ("smooth", 300), ("spiky", 300), ("noise", 100), ("one", 1)):
            row = rows("smooth" if kind == "one" else kind, bytepix, width, random)
            block, [tile] = tiles(row.reshape(1, width), "RICE_1")
            params = struct.pack(">BBH", WIDTH_SELECTOR[bytepix], block, width)
            with open(os.path.join(folder, "rice", "%d-%s" % (bytepix, kind)), "wb") as out:
                out.write(params + tile)
            written += 1

    width = 400
    masks = {
        "runs": np.repeat(random.integers(0, 5, 8), width // 8),
        "single": np.where(np.arange(width) % 7 == 0, 3, 0),
        "large": np.repeat(random.integers(0, 1 << 24, 20), width // 20),
        "zeros": np.zeros(width, dtype=np.int64),
    }
    for kind, mask in masks.items():
        _, [tile] = tiles(mask.astype(np.int32).reshape(1, width), "PLIO_1")
        with open(os.path.join(folder, "plio", kind), "wb") as out:
            out.write(struct.pack(">H", width) + tile)
        written += 1
    print("wrote %d files" % written)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_rice_plio_corpus.py <corpus folder>")
    main(sys.argv[1])
