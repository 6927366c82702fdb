"""Writes the tile-compressed files of the tile decoding tests into the
folder given, and lists them in its tiles.txt, one "file hdu" per line for
every tile-compressed HDU.

Every algorithm of the tiled convention on every integer depth it takes,
from astropy's CompImageHDU and from fpack: tiles that do not divide the
image (partial last tiles), tiles larger than the image, square, row and
column tiles, a cube, lossy HCOMPRESS with and without smoothing, Rice with
each BYTEPIX, and tiles in the UNCOMPRESSED_DATA column (fpack -d).
"""
import os
import subprocess
import sys

import numpy as np
from astropy.io import fits

out = sys.argv[1]
rng = np.random.default_rng(20261226)
listed = []


def sky(shape, dtype, low, high):
    """Noise over a sky with a gradient and a few bright stars, in [low, high]."""
    y, x = np.indices(shape[-2:])
    base = (high - low) * 0.3 + low + (x + y) * ((high - low) * 0.001)
    data = base + rng.normal(0, (high - low) * 0.02, shape)
    for _ in range(6):
        cy, cx = rng.integers(0, shape[-2]), rng.integers(0, shape[-1])
        data[..., cy, cx] = high
    return np.clip(data, low, high).astype(dtype)


images = {
    8: sky((37, 53), np.uint8, 0, 255),
    16: sky((41, 67), np.int16, -32768, 32767),
    32: sky((29, 35), np.int32, -2**31, 2**31 - 1),
}
positive16 = sky((41, 67), np.int16, 0, 32767)  # PLIO takes values from 0

# astropy: one file per algorithm, an HDU per depth and tile shape.
cases = {
    "RICE_1": [(8, None), (16, None), (32, None), (16, (7, 5)), (16, (64, 128))],
    "GZIP_1": [(8, None), (16, None), (32, None), (32, (6, 9))],
    "GZIP_2": [(8, None), (16, None), (32, None), (16, (10, 1))],
    "PLIO_1": [(8, None), (16, None), (16, (5, 13))],
    "HCOMPRESS_1": [(16, None), (32, None), (16, (16, 16)), (16, (9, 67))],
}
for kind, hdus in cases.items():
    name = f"astropy-{kind.lower()}.fits"
    hdul = [fits.PrimaryHDU()]
    for bits, tile in hdus:
        data = positive16 if (kind == "PLIO_1" and bits == 16) else images[bits]
        hdul.append(fits.CompImageHDU(data, compression_type=kind, tile_size=None if tile is None else list(tile)))
    fits.HDUList(hdul).writeto(f"{out}/{name}", overwrite=True)
    listed += [f"{name} {i}" for i in range(1, len(hdul))]

# Lossy HCOMPRESS: the decoded values are what CFITSIO decodes, not the
# originals.
for scale, smooth in ((4, 0), (4, 1), (25, 1)):
    name = f"astropy-hcompress-s{scale}-m{smooth}.fits"
    fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(images[16], compression_type="HCOMPRESS_1",
                                                        hcomp_scale=scale, hcomp_smooth=smooth)]).writeto(
        f"{out}/{name}", overwrite=True)
    listed.append(f"{name} 1")

# A cube in tiles of one plane, and a 1-D image.
cube = sky((3, 20, 30), np.int16, -1000, 30000)
fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(cube, compression_type="RICE_1", tile_size=[30, 20, 1]),
              fits.CompImageHDU(cube, compression_type="GZIP_1", tile_size=[30, 7, 2]),
              fits.CompImageHDU(images[16][0], compression_type="RICE_1")]).writeto(
    f"{out}/astropy-shapes.fits", overwrite=True)
listed += [f"astropy-shapes.fits {i}" for i in (1, 2, 3)]

# fpack, from plain files of each depth.
for bits, data in images.items():
    fits.PrimaryHDU(data).writeto(f"{out}/plain{bits}.fits", overwrite=True)
fits.PrimaryHDU(positive16).writeto(f"{out}/plainpositive16.fits", overwrite=True)
packs = [
    ("-r", 8), ("-r", 16), ("-r", 32), ("-g", 16), ("-g2", 32), ("-h", 16), ("-h", 32),
    ("-h -s 3", 16), ("-p", 8), ("-d", 16), ("-d", 32), ("-r -t 17,9", 16), ("-r -w", 16),
]
for flags, bits in packs:
    source = f"plainpositive16.fits" if flags == "-p" else f"plain{bits}.fits"
    name = "fpack" + flags.replace(" ", "").replace(",", "x") + f"-{bits}.fits.fz"
    path = f"{out}/{name}"
    if os.path.exists(path):
        os.remove(path)
    subprocess.run(["fpack", *flags.split(), "-O", path, f"{out}/{source}"], check=True)
    listed.append(f"{name} 1")

with open(f"{out}/tiles.txt", "w") as f:
    f.write("\n".join(listed) + "\n")

# Hostile files: one RICE_1 file (and one GZIP_1 file) damaged one way at a
# time, as an attacker or an interrupted download would, listed in
# hostile.txt as "file|words the refusal must hold".
hostile = []
base16 = sky((256, 256), np.int16, -32768, 32767)
fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(base16, compression_type="RICE_1")]).writeto(
    f"{out}/hostile-base.fits", overwrite=True)
fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(base16, compression_type="GZIP_1")]).writeto(
    f"{out}/hostile-gzip-base.fits", overwrite=True)
with open(f"{out}/hostile-base.fits", "rb") as f:
    good = f.read()
with open(f"{out}/hostile-gzip-base.fits", "rb") as f:
    goodGzip = f.read()
with fits.open(f"{out}/hostile-base.fits", disable_image_compression=True) as hdul:
    info = hdul.fileinfo(1)
    header = hdul[1].header
    table = info["datLoc"]
    tableHeader = info["hdrLoc"]
    rowBytes = header["NAXIS1"]
    heap = table + rowBytes * header["NAXIS2"]
    heapSize = header["PCOUNT"]


def card(data, keyword, value):
    """data with the value of the table's `keyword` card replaced (right-justified in columns 11-30)."""
    at = data.index(keyword.ljust(8).encode() + b"= ", tableHeader)
    text = f"{keyword.ljust(8)}= {value:>20}".encode()
    return data[:at] + text + data[at + len(text):]


def insert_card(data, text):
    """data with a card inserted before the table's END, taken from the blank
    cards that pad its last block."""
    at = data.index(b"END" + b" " * 77, tableHeader)
    blockEnd = at + 2880 - at % 2880
    assert data[blockEnd - 80:blockEnd] == b" " * 80
    return data[:at] + text.ljust(80).encode() + data[at:blockEnd - 80] + data[blockEnd:]


def descriptor(data, row, count, offset):
    at = table + row * rowBytes
    return data[:at] + int(count).to_bytes(4, "big", signed=True) + int(offset).to_bytes(4, "big", signed=True) + \
        data[at + 8:]


damaged = [
    ("cut-1", good[:heap + heapSize // 3], "truncated"),
    ("cut-2", good[:table + 100], "truncated"),
    ("gzip-cut", goodGzip[:10240], "truncated"),
    ("theap-huge", insert_card(good, "THEAP   = 2147483647"), "THEAP = 2147483647"),
    ("theap-zero", insert_card(good, "THEAP   =                    0"), "THEAP = 0"),
    ("theap-negative", insert_card(good, "THEAP   =                -2048"), "THEAP = -2048"),
    ("ztile1-zero", card(good, "ZTILE1", 0), "ZTILE1 = 0"),
    ("ztile2-zero", card(good, "ZTILE2", 0), "ZTILE2 = 0"),
    ("blocksize-zero", card(good, "ZVAL1", 0), "ZVAL1 = 0"),
    ("bytepix-nine", card(good, "ZVAL2", 9), "ZVAL2 = 9"),
    ("bytepix-negative", card(good, "ZVAL2", -4), "ZVAL2 = -4"),
    ("znaxis1-zero", card(good, "ZNAXIS1", 0), "ZNAXIS1 = 0"),
    ("znaxis2-huge", card(good, "ZNAXIS2", 2000000000), "NAXIS2 = 256"),
    ("naxis1-short", card(good, "NAXIS1", 4), "NAXIS1 = 4"),
    ("pcount-short", card(good, "PCOUNT", heapSize // 2), "tile"),
    ("descriptor-past-heap", descriptor(good, 17, 100, heapSize), "tile 18 of 256"),
    ("descriptor-negative", descriptor(good, 3, -5, 0), "tile 4 of 256"),
    ("descriptor-empty", descriptor(good, 200, 0, 0), "tile 201 of 256"),
    ("tile-bytes-short", descriptor(good, 9, 3, 0), "tile 10 of 256: Rice data ends early"),
    ("zbitpix-odd", card(good, "ZBITPIX", 12), "ZBITPIX = 12"),
    ("zcmptype-unknown", good[:tableHeader] + good[tableHeader:].replace(b"'RICE_1  '", b"'RICE_9  '", 1), "RICE_9"),
]
for name, data, words in damaged:
    with open(f"{out}/hostile-{name}.fits", "wb") as f:
        f.write(data)
    hostile.append(f"hostile-{name}.fits|{words}")
with open(f"{out}/hostile.txt", "w") as f:
    f.write("\n".join(hostile) + "\n")

# Images too large to hold, declared by small files: every row of the table
# points at the same few bytes of heap, a gzip stream of one row of zeros.
# Listed in large.txt as "file|words" with the words of the refusal.
import gzip


def shared_heap_file(width, height, bits):
    row = gzip.compress(bytes(width * bits // 8), mtime=0)
    cards = [
        ("XTENSION", "'BINTABLE'"), ("BITPIX", 8), ("NAXIS", 2), ("NAXIS1", 8), ("NAXIS2", height),
        ("PCOUNT", len(row)), ("GCOUNT", 1), ("TFIELDS", 1), ("TTYPE1", "'COMPRESSED_DATA'"),
        ("TFORM1", f"'1PB({len(row)})'"), ("ZIMAGE", "T"), ("ZBITPIX", bits), ("ZNAXIS", 2),
        ("ZNAXIS1", width), ("ZNAXIS2", height), ("ZTILE1", width), ("ZTILE2", 1), ("ZCMPTYPE", "'GZIP_1  '"),
    ]
    text = "".join(f"{k:<8}= {v:>20}".ljust(80) if not str(v).startswith("'") else f"{k:<8}= {v:<20}".ljust(80)
                   for k, v in cards) + "END".ljust(80)
    header = text.encode().ljust((len(text) + 2879) // 2880 * 2880, b" ")
    data = (int(len(row)).to_bytes(4, "big") + bytes(4)) * height + row
    data = data.ljust((len(data) + 2879) // 2880 * 2880, b"\0")
    primary = "".join(c.ljust(80) for c in ["SIMPLE  =                    T", "BITPIX  =                    8",
                                            "NAXIS   =                    0", "EXTEND  =                    T",
                                            "END"]).encode().ljust(2880, b" ")
    return primary + header + data


large = [
    ("zeros-30000", shared_heap_file(30000, 30000, 16), "over the memory budget"),
    ("zeros-32768", shared_heap_file(32768, 32768, 16), "over the 2 GiB limit"),
]
for name, data, words in large:
    with open(f"{out}/large-{name}.fits", "wb") as f:
        f.write(data)
with open(f"{out}/large.txt", "w") as f:
    f.write("\n".join(f"large-{name}.fits|{words}" for name, _, words in large) + "\n")
