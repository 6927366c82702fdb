"""Writes the tile-compressed files of the tile decoding tests into the
folder given, and lists them in its tiles.txt, one "file hdu" per line for
every tile-compressed HDU, or "file hdu other hdu" where CFITSIO cannot
read the HDU and HDU hdu of file other holds the image it must decode to.

Every algorithm of the tiled convention on every integer depth it takes,
from astropy's CompImageHDU and from fpack: tiles that do not divide the
image (partial last tiles), tiles larger than the image, square, row and
column tiles, a cube, lossy HCOMPRESS with and without smoothing, Rice with
each BYTEPIX, and tiles in the UNCOMPRESSED_DATA column (fpack -d).

Floating-point images of both widths, with NaNs, a constant tile, a tile of
NaNs, exact zeros and rows of very large and very small values: quantized
by each method (NO_DITHER, SUBTRACTIVE_DITHER_1 and _2) under several
seeds, the first and last among them, through RICE_1, GZIP_1, GZIP_2 and
HCOMPRESS_1; a tile long enough to pass the end of the dither's table;
losslessly gzipped floats; tiles stored unquantized in the
GZIP_COMPRESSED_DATA and UNCOMPRESSED_DATA columns. Tables written here
give ZSCALE, ZZERO and ZBLANK as keywords and as columns of other types,
and 64-bit integer images, which neither fpack nor astropy writes.
"""
import gzip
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

# Floating-point images: rows are fpack's tiles, and each row is a case.
def float_sky(shape, dtype):
    data = sky(shape, np.float64, 0.0, 1000.0)
    data[2, 5] = np.nan
    data[7, :3] = np.nan
    data[10, :] = 7.25  # a constant tile: not quantized
    data[20, :] = np.nan  # a tile of NaNs
    data[12, ::3] = 0.0  # exact zeros, kept by SUBTRACTIVE_DITHER_2
    data[15, :] *= 1e-30  # tiny and huge magnitudes, each in a tile of its own
    data[16, :] *= 1e30
    data[17, :] *= -1.0
    return data.astype(dtype)


floats = {-32: float_sky((30, 40), np.float32), -64: float_sky((30, 40), np.float64)}
# Noise alone, so that HCOMPRESS's large tiles of it are quantized (a tile
# holding the rows above is not); as one tile of 12,000 pixels it walks
# past the end of the dither's 10,000 values.
wide = sky((100, 120), np.float32, 0.0, 1000.0)
wide[40, 7] = np.nan
fits.PrimaryHDU(wide).writeto(f"{out}/plainwidef.fits", overwrite=True)
fits.PrimaryHDU(wide.astype(np.float64)).writeto(f"{out}/plainwide64f.fits", overwrite=True)
for bits, data in floats.items():
    fits.PrimaryHDU(data).writeto(f"{out}/plain{-bits}f.fits", overwrite=True)
floatPacks = [
    ("-r -q17 4", 32), ("-r -q1 4", 64), ("-r -qz9999 4", 32), ("-r -qz10000 4", 64), ("-r -q0 4", 32),
    ("-r -q0 2", 64), ("-g -q 0", 32), ("-g2 -q 0", 64), ("-g -q5000 4", 64), ("-g2 -qz3 4", 32),
    ("-h -q17 4", "wide"), ("-h -q4 2", "wide64"), ("-h -s 2.5 -q0 4", "wide"), ("-d", 32),
    ("-r -t 7,5 -q21 4", 32), ("-r -w -qz10000 4", "wide"), ("-g2 -w -q9000 4", "wide"),
]
for flags, bits in floatPacks:
    source = f"plain{bits}f.fits"
    name = "fpack" + flags.replace(" ", "").replace(",", "x") + f"-f{bits}.fits.fz"
    path = f"{out}/{name}"
    if os.path.exists(path):
        os.remove(path)
    subprocess.run(["fpack", *flags.split(), "-O", path, f"{out}/{source}"], check=True)
    listed.append(f"{name} 1")

# astropy: quantize_method 1, 2 and -1 are the two dithers and none;
# quantize_level 0 is lossless (GZIP only).
compressions = [
    (-32, "RICE_1", dict(quantize_method=1, dither_seed=5)),
    (-32, "RICE_1", dict(quantize_method=2, dither_seed=10000, tile_size=[7, 5])),
    (-32, "RICE_1", dict(quantize_method=-1)),
    (-32, "GZIP_2", dict(quantize_method=2, dither_seed=1)),
    (-64, "RICE_1", dict(quantize_method=1, dither_seed=8888)),
    (-64, "GZIP_1", dict(quantize_method=-1, quantize_level=8)),
]
hdul = [fits.PrimaryHDU()]
for bits, kind, options in compressions:
    hdul.append(fits.CompImageHDU(floats[bits], compression_type=kind, **options))
hdul.append(fits.CompImageHDU(wide, compression_type="RICE_1", quantize_method=2, dither_seed=9999,
                              tile_size=[120, 100]))
hdul.append(fits.CompImageHDU(wide.astype(np.float64), compression_type="HCOMPRESS_1", quantize_method=1,
                              dither_seed=333, tile_size=[120, 25]))
fits.HDUList(hdul).writeto(f"{out}/astropy-floats.fits", overwrite=True)
listed += [f"astropy-floats.fits {i}" for i in range(1, len(hdul))]
# A file of their own: CFITSIO misreads a quantized HDU that follows these
# in the same file.
fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(floats[-32], compression_type="GZIP_1", quantize_level=0),
              fits.CompImageHDU(floats[-64], compression_type="GZIP_2", quantize_level=0)]).writeto(
    f"{out}/astropy-lossless.fits", overwrite=True)
listed += ["astropy-lossless.fits 1", "astropy-lossless.fits 2"]


def table_hdu(columns, cards):
    """A tile table from columns (name, format, values) and header cards."""
    hdu = fits.BinTableHDU.from_columns([fits.Column(name=n, format=f, array=a) for n, f, a in columns])
    for keyword, value in cards:
        hdu.header[keyword] = value
    return hdu


def tiles_of(image, tile):
    """The tiles of a 2-D image, first axis (columns) fastest."""
    ty, tx = tile
    return [image[y:y + ty, x:x + tx] for y in range(0, image.shape[0], ty) for x in range(0, image.shape[1], tx)]


def blob(data):
    return np.frombuffer(data, np.uint8)


def gzip_tile(values, kind):
    """A tile's big-endian values gzipped, GZIP_2 with their bytes shuffled."""
    raw = values.tobytes()
    if kind == "GZIP_2":
        raw = np.frombuffer(raw, np.uint8).reshape(-1, values.dtype.itemsize).T.tobytes()
    return blob(gzip.compress(raw, mtime=0))


def image_cards(bits, image, tile, kind):
    return [("ZIMAGE", True), ("ZBITPIX", bits), ("ZNAXIS", 2), ("ZNAXIS1", image.shape[1]),
            ("ZNAXIS2", image.shape[0]), ("ZTILE1", tile[1]), ("ZTILE2", tile[0]), ("ZCMPTYPE", kind)]


# Quantized tables whose numbers are given other ways than fpack's: ZSCALE,
# ZZERO and ZBLANK as keywords (with SUBTRACTIVE_DITHER_2's stored zero),
# as columns of 4-byte floats and integers with a blank of each tile's own,
# no ZQUANTIZ (NO_DITHER), no ZDITHER0 (seed 1). CFITSIO does not apply
# ZSCALE and ZZERO keywords to quantized tiles: the table that gives them
# as keywords must decode as the same table with columns of them does.
empty = np.zeros(0, np.uint8)
q = rng.integers(-3000, 3000, (17, 23)).astype(">i4")
q[0, :4] = -2147483647
q[5, ::2] = -2147483646
q[16, 20:] = 2**31 - 1
tile = (5, 7)
cells = tiles_of(q, tile)
count = len(cells)
dither2 = image_cards(-32, q, tile, "GZIP_1") + [("ZQUANTIZ", "SUBTRACTIVE_DITHER_2"), ("ZDITHER0", 777)]
tiles_q = ("COMPRESSED_DATA", "1PB()", [gzip_tile(t, "GZIP_1") for t in cells])
# The image's own cards stay in the header the host makes of it.
fits.HDUList([fits.PrimaryHDU(), table_hdu([tiles_q], dither2 + [
    ("ZSCALE", 0.0371), ("ZZERO", -12.5), ("ZBLANK", -2147483647), ("BSCALE", 1.0), ("BZERO", 0.0),
    ("BLANK", -99), ("OBJECT", "M 31")])]).writeto(f"{out}/made-keywords.fits", overwrite=True)
listed.append("made-keywords.fits 1 made-quantized.fits 1")
quantized = [table_hdu([tiles_q, ("ZSCALE", "1D", [0.0371] * count), ("ZZERO", "1D", [-12.5] * count)],
                       dither2 + [("ZBLANK", -2147483647)])]
blanks = np.array([t.ravel()[0] for t in cells], ">i4")
scales = rng.uniform(1e-3, 10, count)
quantized.append(table_hdu(
    [("COMPRESSED_DATA", "1PB()", [gzip_tile(t, "GZIP_2") for t in cells]), ("ZSCALE", "1E", scales),
     ("ZZERO", "1J", rng.integers(-50, 50, count)), ("ZBLANK", "1J", blanks)],
    image_cards(-64, q, tile, "GZIP_2")))
quantized.append(table_hdu(
    [tiles_q, ("ZSCALE", "1D", scales), ("ZZERO", "1D", rng.uniform(-1e6, 1e6, count))],
    image_cards(-32, q, tile, "GZIP_1") + [("ZQUANTIZ", "SUBTRACTIVE_DITHER_1")]))
# Tiles kept unquantized beside quantized ones, in one fallback column a
# table (CFITSIO misreads a table with both): gzipped doubles, and floats in
# UNCOMPRESSED_DATA that a double image takes.
reals = floats[-64][:17, :23]
for column, form, kept in (("GZIP_COMPRESSED_DATA", "1PB()", lambda t: gzip_tile(t.astype(">f8"), "GZIP_1")),
                           ("UNCOMPRESSED_DATA", "1PE()", lambda t: t.astype(">f4").ravel())):
    quantized.append(table_hdu(
        [("COMPRESSED_DATA", "1PB()", [gzip_tile(t, "GZIP_1") if i % 2 == 0 else empty
                                       for i, t in enumerate(cells)]),
         (column, form, [kept(t) if i % 2 == 1 else np.zeros(0, np.float32)
                         for i, t in enumerate(tiles_of(reals, tile))]),
         ("ZSCALE", "1D", scales), ("ZZERO", "1D", scales * 100)],
        image_cards(-64, q, tile, "GZIP_1") + [("ZQUANTIZ", "SUBTRACTIVE_DITHER_1"), ("ZDITHER0", 4321)]))
fits.HDUList([fits.PrimaryHDU()] + quantized).writeto(f"{out}/made-quantized.fits", overwrite=True)
listed += [f"made-quantized.fits {i}" for i in range(1, len(quantized) + 1)]

# 64-bit integers, which CFITSIO does not decompress: compared with the
# plain image. Every lossless way: GZIP_1, GZIP_2, NOCOMPRESS, and tiles
# kept in UNCOMPRESSED_DATA (1PK) and GZIP_COMPRESSED_DATA beside them.
image64 = rng.integers(-2**63, 2**63, (9, 13), dtype=np.int64, endpoint=False).astype(">i8")
image64[0, :2] = [-2**63, 2**63 - 1]
fits.PrimaryHDU(image64).writeto(f"{out}/plain64.fits", overwrite=True)
tables64 = []
for kind, tile in (("GZIP_1", (2, 5)), ("GZIP_2", (1, 13)), ("NOCOMPRESS", (4, 4))):
    cells = tiles_of(image64, tile)
    data = [gzip_tile(t, kind) if kind != "NOCOMPRESS" else blob(t.tobytes()) for t in cells]
    tables64.append(table_hdu([("COMPRESSED_DATA", "1PB()", data)], image_cards(64, image64, tile, kind)))
cells = tiles_of(image64, (3, 6))
tables64.append(table_hdu(
    [("COMPRESSED_DATA", "1PB()", [gzip_tile(t, "GZIP_2") if i % 3 == 0 else empty for i, t in enumerate(cells)]),
     ("GZIP_COMPRESSED_DATA", "1PB()", [gzip_tile(t, "GZIP_1") if i % 3 == 1 else empty
                                        for i, t in enumerate(cells)]),
     ("UNCOMPRESSED_DATA", "1PK()", [t.ravel() if i % 3 == 2 else np.zeros(0, ">i8") for i, t in enumerate(cells)])],
    image_cards(64, image64, (3, 6), "GZIP_2")))
fits.HDUList([fits.PrimaryHDU()] + tables64).writeto(f"{out}/made-int64.fits", overwrite=True)
listed += [f"made-int64.fits {i} plain64.fits 0" for i in range(1, len(tables64) + 1)]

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
    at = data.index(keyword.ljust(8).encode() + b"= ", data.index(b"XTENSION= 'BINTABLE'"))
    text = f"{keyword.ljust(8)}= {value:>20}".encode()
    return data[:at] + text + data[at + len(text):]


def insert_card(data, text):
    """data with a card inserted before the table's END, taken from the blank
    cards that pad its last block."""
    at = data.index(b"END" + b" " * 77, data.index(b"XTENSION= 'BINTABLE'"))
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
    ("zbitpix-64-rice", card(good, "ZBITPIX", 64), "ZCMPTYPE = 'RICE_1': 64-bit integer images"),
]

# A quantized float table (fpack's RICE_1, a ZSCALE and a ZZERO column, a
# seed) damaged the same way.
with open(f"{out}/fpack-r-q174-f32.fits.fz", "rb") as f:
    goodFloat = f.read()
with fits.open(f"{out}/fpack-r-q174-f32.fits.fz", disable_image_compression=True) as hdul:
    scaleForm = next(f"TFORM{n}" for n in range(1, hdul[1].header["TFIELDS"] + 1)
                     if hdul[1].header[f"TTYPE{n}"] == "ZSCALE")


def replaced(data, old, new):
    """data with the first `old` of its table's header made `new`, of the same length."""
    assert len(old) == len(new)
    at = data.index(b"XTENSION= 'BINTABLE'")
    return data[:at] + data[at:].replace(old, new, 1)


def form(data, keyword, value):
    at = data.index(keyword.ljust(8).encode() + b"= ", data.index(b"XTENSION= 'BINTABLE'"))
    text = f"{keyword.ljust(8)}= '{value:<8}'".encode()
    return data[:at] + text + data[at + len(text):]


noScale = replaced(goodFloat, b"'ZSCALE  '", b"'ZSCALX  '")
damaged += [
    ("float-no-zscale", noScale, "the table has no ZSCALE column or keyword"),
    ("float-no-zzero", replaced(goodFloat, b"'ZZERO   '", b"'ZZERX   '"), "the table has no ZZERO column or keyword"),
    ("float-zscale-text", insert_card(noScale, "ZSCALE  = 'none'"), "ZSCALE = 'none': not a number"),
    ("float-zscale-chars", form(goodFloat, scaleForm, "8A"), f"{scaleForm} = '8A': the ZSCALE column"),
    ("float-zdither0-zero", card(goodFloat, "ZDITHER0", 0), "ZDITHER0 = 0"),
    ("float-zdither0-huge", card(goodFloat, "ZDITHER0", 10001), "ZDITHER0 = 10001"),
    ("float-zquantiz-unknown", replaced(goodFloat, b"'SUBTRACTIVE_DITHER_1'", b"'SUBTRACTIVE_DITHER_9'"),
     "ZQUANTIZ = 'SUBTRACTIVE_DITHER_9'"),
    ("float-zquantiz-none", replaced(goodFloat, b"'SUBTRACTIVE_DITHER_1'", b"'NONE'" + b" " * 16),
     "ZQUANTIZ = 'NONE': RICE_1 tiles hold a floating-point image only quantized"),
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
