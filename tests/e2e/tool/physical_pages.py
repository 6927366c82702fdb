"""Physical pages through the program, end to end, against astropy.

Pages are written here with astropy: every BITPIX with BSCALE and BZERO (a
negative BSCALE among them) and BLANK, floats with NaN and both infinities,
an all-NaN page, cubes, a file of several extensions of which some are no
pictures, tile-compressed floats of each quantization and a lossless one,
and a page gzipped whole. For each, `fitsfilter convert` must give:
  - with --stretch zscale, as PAM: grey levels within one of astropy's
    ZScaleInterval and LinearStretch on the values astropy reads (the first
    plane of a cube), the blanks (the values that are not finite) exactly
    the pixels of alpha 0, grey 0 there, alpha 255 elsewhere; the same grey
    in a PGM, its blanks black, and in a PNG with alpha;
  - without a stretch, for floating point, 64-bit and multi-plane pages, the
    16-bit finite range; for 8-, 16- and 32-bit pages the bytes `--as-is`
    gives, the filter's own view;
and `fitsfilter info` must number the pictures in file order, name the
images that are none, and describe the physical pages in JSON.

Usage: physical_pages.py FITSFILTER WORKDIR. Each run works in a folder of
its own under WORKDIR, removed when every check passed and kept, with its
name printed, when one failed. Exits 77 (skipped) when astropy or numpy is
missing.
"""
import gzip
import json
import os
import re
import sys
import warnings

try:
    import numpy as np
    from astropy.io import fits
except ImportError as e:
    print(f"SKIP: astropy and numpy (python3-astropy, python3-numpy) are needed: {e}")
    sys.exit(77)
# No bytecode is written into the source tree, which other test scripts
# import from at the same moment.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import oracle_run  # noqa: E402
from oracle_run import run  # noqa: E402
from pgm import read_pgm  # noqa: E402
from png_check import check as check_png  # noqa: E402
from physical_oracle import (compare, first_plane, physical_values, range_levels,  # noqa: E402
                             zscale_levels)

TOOL = sys.argv[1]
WORK = oracle_run.run_folder(sys.argv[2])
failures = []
# A page below has a BLANK card that astropy rightly ignores for floats.
warnings.filterwarnings("ignore", message="Invalid 'BLANK' keyword")
rng = np.random.default_rng(20261227)


def at(name):
    return os.path.join(WORK, name)


def sky(height, width, level=1000.0, noise=30.0):
    """Noise about `level` with a gradient down the rows and a few stars."""
    page = level + 0.05 * noise * np.arange(height)[:, None] + rng.normal(0, noise, (height, width))
    for _ in range(max(3, height * width // 2000)):
        page[rng.integers(0, height), rng.integers(0, width)] += rng.uniform(10, 300) * noise
    return page


def sprinkle(page, share, value):
    page = page.copy()
    page.flat[rng.choice(page.size, max(1, int(page.size * share)), replace=False)] = value
    return page


def image(stored, cards, extension=False, name=None):
    """An HDU of `stored` as it is, with `cards` added after the axes."""
    hdu = fits.ImageHDU(stored, name=name) if extension else fits.PrimaryHDU(stored)
    for keyword, value in cards:
        hdu.header[keyword] = value
    return hdu


def write(name, *hdus):
    path = at(name)
    fits.HDUList(list(hdus)).writeto(path, overwrite=True)
    return path


def values_of(path, index):
    with fits.open(path) as f:
        return first_plane(physical_values(f[index]))


pages_checked = 0


def stretched(label, path, values, page=None):
    """The checks of --stretch zscale as PAM, PGM and, for a page with
    blanks, PNG."""
    global pages_checked
    pages_checked += 1
    options = [] if page is None else ["--page", page]
    stem = at(re.sub(r"[^A-Za-z0-9]+", "-", label))
    want, _ = zscale_levels(values)
    run(TOOL, "convert", path, stem + ".pam", "--stretch", "zscale", *options)
    found, _, _ = compare(f"{label} --stretch zscale", stem + ".pam", values, want, 255)
    failures.extend(found)
    run(TOOL, "convert", path, stem + ".pgm", "--stretch", "zscale", *options)
    grey = np.flipud(read_pgm(stem + ".pgm"))
    blank = ~np.isfinite(values)
    if grey.shape != values.shape:
        failures.append(f"{label} --stretch zscale as PGM: {grey.shape[::-1]} for a page of {values.shape[::-1]}")
    elif grey[blank].any() or (np.abs(grey - want) > 1)[~blank].any():
        failures.append(f"{label} --stretch zscale as PGM: {int((grey[blank] != 0).sum())} blanks not black, "
                        f"{int((np.abs(grey - want) > 1)[~blank].sum())} levels off by more than one")
    if blank.any() and not found:
        # The PAM's samples, top row first, are the rows the PNG holds.
        with open(stem + ".pam", "rb") as f:
            pam = f.read()
        with open(stem + ".raw", "wb") as f:
            f.write(pam[pam.index(b"ENDHDR\n") + 7:])
        run(TOOL, "convert", path, stem + ".png", "--stretch", "zscale", *options)
        try:
            check_png(stem + ".png", stem + ".raw", values.shape[1], values.shape[0], 2, 8)
        except ValueError as e:
            failures.append(f"{label} --stretch zscale as PNG: {e}")


def unstretched_range(label, path, values, page=None):
    options = [] if page is None else ["--page", page]
    out = at(re.sub(r"[^A-Za-z0-9]+", "-", label) + ".range.pam")
    run(TOOL, "convert", path, out, *options)
    failures.extend(compare(f"{label} without a stretch", out, values, range_levels(values), 65535)[0])


def same_as_filter(label, path, page=None, alone=None):
    """Without a stretch an 8-, 16- or 32-bit page is the filter's own view:
    the bytes `--as-is` gives for it, or for `alone` (the page as a file of
    its own) when it is one of the program's pages."""
    options = [] if page is None else ["--page", page]
    stem = at(re.sub(r"[^A-Za-z0-9]+", "-", label))
    run(TOOL, "convert", path, stem + ".plain.pam", *options)
    run(TOOL, "convert", "--as-is", alone or path, stem + ".asis.pam")
    with open(stem + ".plain.pam", "rb") as a, open(stem + ".asis.pam", "rb") as b:
        if a.read() != b.read():
            failures.append(f"{label} without a stretch: not the bytes --as-is gives")


def info_json(path, page=None):
    options = [] if page is None else ["--page", page]
    return json.loads(run(TOOL, "info", "--json", path, *options).stdout)


def expect_json(label, got, **want):
    wrong = {k: (got.get(k), v) for k, v in want.items() if got.get(k) != v}
    if wrong:
        failures.append(f"{label}: info --json {', '.join(f'{k} {g!r}, not {v!r}' for k, (g, v) in wrong.items())}"
                        f" ({got})")


PAGE_LINE = re.compile(r"^  page (\d+)(?: \((.*?)\))?: (.*)$")
NOT_A_PICTURE = re.compile(r"^  (.*): not a picture: (.*)$")


def listing(path):
    """info --all-pages as ("page", number, origin, text) and ("none",
    origin, reason) lines, in order; origin None for the filter's pages of a
    file handed whole."""
    lines = []
    for line in run(TOOL, "info", "--all-pages", path).stdout.splitlines()[1:]:
        if m := PAGE_LINE.match(line):
            lines.append(("page", int(m[1]), m[2], m[3]))
        elif m := NOT_A_PICTURE.match(line):
            lines.append(("none", m[1], m[2]))
    return lines


# ---- One page a file: every BITPIX, scaled, with blanks --------------------
stored8 = np.clip(np.rint(sky(61, 83, 120, 20)), 0, 254).astype(np.uint8)
stored16 = np.clip(np.rint(sky(97, 131) * 3 - 3000), -32767, 32767).astype(np.int16)
stored32 = np.rint(sky(73, 101, 1e6, 5e4)).astype(np.int32)
stored64 = np.rint(sky(59, 77, 1e15, 1e12)).astype(np.int64)
floats = sprinkle(sprinkle(sprinkle(sky(89, 113).astype(np.float32), 0.01, np.nan), 0.002, np.inf), 0.002, -np.inf)
# Cubes of other than three planes, which are colour pictures: shown here by
# their first plane.
cube16 = np.stack([np.clip(np.rint(sky(41, 53, 500 * (k + 1), 20)), -32767, 32767) for k in range(2)])
cube_floats = np.stack([sky(37, 45, 100 * (k + 1), 5) for k in range(4)]).astype(np.float32)
# (name, HDU, whether the filter delivers it without a stretch)
singles = [
    ("8-bit BSCALE 2.5 BZERO -100 BLANK 255", image(sprinkle(stored8, 0.01, 255),
                                                     [("BSCALE", 2.5), ("BZERO", -100.0), ("BLANK", 255)]), True),
    ("16-bit BSCALE 0.01 BZERO 1000 BLANK", image(sprinkle(stored16, 0.02, -32768),
                                                  [("BSCALE", 0.01), ("BZERO", 1000.0), ("BLANK", -32768)]), True),
    ("16-bit negative BSCALE", image(stored16, [("BSCALE", -1.5), ("BZERO", 7.0)]), True),
    ("16-bit BLANK without scaling", image(sprinkle(stored16, 0.01, -32768), [("BLANK", -32768)]), True),
    # Unsigned by BZERO 32768: astropy keeps the integers, BLANK among them.
    ("16-bit unsigned BLANK", image(sprinkle((stored16.astype(np.int32) + 20000).clip(1, 65535).astype(np.uint16),
                                             0.01, 0), [("BLANK", -32768)]), True),
    ("32-bit BSCALE 1e-3 BZERO 5 BLANK", image(sprinkle(stored32, 0.005, -2**31),
                                               [("BSCALE", 1e-3), ("BZERO", 5.0), ("BLANK", -2**31)]), True),
    ("32-bit negative BSCALE", image(stored32, [("BSCALE", -0.02)]), True),
    ("64-bit BSCALE 0.5 BZERO -1e15 BLANK", image(sprinkle(stored64, 0.01, -2**63),
                                                  [("BSCALE", 0.5), ("BZERO", -1e15), ("BLANK", -2**63)]), False),
    ("64-bit unscaled", image(stored64, []), False),
    # The conventions of signed bytes and unsigned 32 and 64 bits by BZERO,
    # which astropy reads as int8, uint32 and uint64.
    ("8-bit signed", image((stored8.astype(np.int16) - 128).astype(np.int8), []), True),
    ("32-bit unsigned BLANK", image(sprinkle((stored32.astype(np.int64) + 2**31).astype(np.uint32), 0.01, 7),
                                    [("BLANK", 7 - 2**31)]), True),
    ("64-bit unsigned", image((stored64 - 10**15 + 2**63).astype(np.uint64), []), False),
    ("float NaN and infinities BSCALE 2 BZERO -1", image(floats, [("BSCALE", 2.0), ("BZERO", -1.0)]), False),
    ("double NaN negative BSCALE", image(sprinkle(sky(67, 71, 1e-3, 1e-5), 0.03, np.nan),
                                         [("BSCALE", -0.5), ("BZERO", 1e-3)]), False),
    ("float constant with NaN", image(sprinkle(np.full((23, 29), 3.25, np.float32), 0.1, np.nan), []), False),
    # BLANK means nothing for floats: the values equal to it are values.
    ("float with a BLANK card", image(sprinkle(sky(21, 33).astype(np.float32), 0.1, 5.0), [("BLANK", 5)]), False),
    # Large enough that its values are read and stretched in parts, on
    # several threads.
    ("float 1500 x 1100 NaN", image(sprinkle(sky(1100, 1500).astype(np.float32), 0.002, np.nan), []), False),
    ("16-bit cube", image(cube16.astype(np.int16), [("BSCALE", 0.5)]), False),
    ("float cube", image(sprinkle(cube_floats, 0.01, np.nan), []), False),
    ("float 4-D", image(cube_floats.reshape(2, 2, 37, 45)[::-1].copy(), []), False),
]
for number, (name, hdu, delivered) in enumerate(singles):
    path = write(f"single{number}.fits", hdu)
    values = values_of(path, 0)
    stretched(name, path, values)
    if delivered:
        same_as_filter(name, path)
    else:
        unstretched_range(name, path, values)
        with fits.open(path, do_not_scale_image_data=True) as f:
            shape, bitpix = f[0].data.shape, f[0].header["BITPIX"]
        planes = int(np.prod(shape[:-2]))
        expect_json(name, info_json(path), status=1, width=shape[-1], height=shape[-2], bitpix=bitpix,
                    planes=planes, pageNumber=1, totalPages=1, loadable=False,
                    source="primary, physical values", origin="primary")
        lines = listing(path)
        dims = f"{shape[-1]} x {shape[-2]}" + (f" x {planes} planes" if planes > 1 else "")
        if len(lines) != 1 or lines[0][:3] != ("page", 1, "primary") or not lines[0][3].startswith(
                f"{dims}, BITPIX {bitpix} ") or "physical values" not in lines[0][3]:
            failures.append(f"{name}: info lists {lines}, not one physical page of {dims}, BITPIX {bitpix}")

# A page gzipped whole: its source says so first.
gz = at("float.fits.gz")
float_page = at(f"single{[name for name, _, _ in singles].index('float NaN and infinities BSCALE 2 BZERO -1')}.fits")
with open(float_page, "rb") as f, gzip.open(gz, "wb") as g:
    g.write(f.read())
stretched("gzipped float", gz, values_of(float_page, 0))
expect_json("gzipped float", info_json(gz), source="gzip, primary, physical values", loadable=False)

# Every value blank: a transparent picture, not a refusal, with a stretch and
# without.
all_nan = write("allnan.fits", image(np.full((19, 27), np.nan, np.float32), []))
for options in (["--stretch", "zscale"], []):
    run(TOOL, "convert", all_nan, at("allnan.pam"), *options)
    found, _, _ = compare(f"all-NaN page {' '.join(options)}", at("allnan.pam"), np.full((19, 27), np.nan),
                          np.zeros((19, 27), np.int64), 255 if options else 65535)
    failures.extend(found)
run(TOOL, "convert", all_nan, at("allnan.pgm"), "--stretch", "zscale")
if read_pgm(at("allnan.pgm")).any():
    failures.append("all-NaN page as PGM: not black")

# ---- Several extensions: pictures numbered in file order -------------------
sci = sprinkle(sky(43, 57).astype(np.float32), 0.02, np.nan)
dq = np.clip(np.rint(sky(31, 39, 2000, 100)), -32767, 32767).astype(np.int16)
mef = write("mef.fits", fits.PrimaryHDU(np.arange(7, dtype=np.float32)), image(sci, [], True, "SCI"),
            image(dq, [("BZERO", 100.0)], True, "DQ"), fits.ImageHDU(np.zeros((0, 5), np.float32), name="EMPTY"),
            fits.ImageHDU(name="HEADER"))
want_listing = [("none", "primary", "a 1-D array of 7 values"), ("page", 1, "extension 1, SCI"),
                ("page", 2, "extension 2, DQ"), ("none", "extension 3, EMPTY", "an empty image (NAXIS2 = 0)")]
got_listing = [line[:3] for line in listing(mef)]
if got_listing != want_listing:
    failures.append(f"several extensions: info lists {got_listing}, not {want_listing}")
expect_json("several extensions, page 1", info_json(mef, 1), status=1, width=57, height=43, bitpix=-32,
            planes=1, pageNumber=1, totalPages=2, loadable=False, source="extension 1, physical values",
            origin="extension 1, SCI")
expect_json("several extensions, page 2", info_json(mef, 2), status=1, width=39, height=31, pageNumber=2,
            totalPages=2, loadable=True, source="extension 2", origin="extension 2, DQ")
stretched("several extensions, page 1", mef, values_of(mef, 1), 1)
stretched("several extensions, page 2", mef, values_of(mef, 2), 2)
unstretched_range("several extensions, page 1", mef, values_of(mef, 1), 1)
# Every page at once, on several threads.
run(TOOL, "convert", mef, at("all.pam"), "--all-pages", "--stretch", "zscale")
for page, index in ((1, 1), (2, 2)):
    values = values_of(mef, index)
    failures.extend(compare(f"several extensions --all-pages, page {page}", at(f"all-{page}.pam"), values,
                            zscale_levels(values)[0], 255)[0])
same_as_filter("several extensions, page 2", mef, 2, write("dq.fits", image(dq, [("BZERO", 100.0)])))
# The same file without its pictures: none left, refused.
empty = write("nopicture.fits", fits.PrimaryHDU(np.arange(7, dtype=np.float32)),
              fits.ImageHDU(np.zeros((0, 5), np.float32)))
r = run(TOOL, "info", "--json", empty, expect=3)
if json.loads(r.stdout).get("status") != -1011:
    failures.append(f"a file of no picture: info --json {r.stdout.strip()}, not status -1011")
run(TOOL, "convert", empty, at("nopicture.pam"), "--stretch", "zscale", expect=3)
if os.path.exists(at("nopicture.pam")):
    failures.append("a file of no picture: convert wrote a picture")

# A file the filter reads whole and numbers itself (the primary and IMAGE
# extensions, a table between them): a stretch reads the same pages.
whole = write("whole.fits", image(stored16, [("BSCALE", 0.5)]), image(stored8, [], True),
              fits.BinTableHDU.from_columns([fits.Column(name="x", format="J", array=np.arange(3))]),
              image(stored32, [("BZERO", -7.0)], True))
pages = [line[:3] for line in listing(whole)]
if pages != [("page", n, None) for n in (1, 2, 3)]:
    failures.append(f"a file read whole: info lists {pages}, not the filter's pages 1 to 3")
expect_json("a file read whole", info_json(whole), source="as-is", totalPages=3)
for page, index in ((1, 0), (2, 1), (3, 3)):
    stretched(f"a file read whole, page {page}", whole, values_of(whole, index), page)

# ---- Tile-compressed floats: each quantization and lossless ---------------
tiled = sprinkle(sky(53, 67).astype(np.float32), 0.01, np.nan)
tiles = write("tiles.fits", fits.PrimaryHDU(),
              fits.CompImageHDU(tiled, compression_type="RICE_1", quantize_method=1, dither_seed=7),
              fits.CompImageHDU(tiled, compression_type="RICE_1", quantize_method=2, dither_seed=9),
              fits.CompImageHDU(tiled, compression_type="GZIP_2", quantize_method=-1),
              # Lossless last: CFITSIO misreads a quantized HDU that follows
              # one.
              fits.CompImageHDU(tiled, compression_type="GZIP_1", quantize_level=0))
with fits.open(tiles) as f:
    if not np.array_equal(f[4].data, tiled, equal_nan=True):
        raise AssertionError("astropy's lossless tiles do not give the image back")
for page, quantization in enumerate(["SUBTRACTIVE_DITHER_1", "SUBTRACTIVE_DITHER_2", "NO_DITHER", "lossless"], 1):
    label = f"tile-compressed, {quantization}"
    values = values_of(tiles, page)
    stretched(label, tiles, values, page)
    unstretched_range(label, tiles, values, page)
    expect_json(label, info_json(tiles, page), status=1, width=67, height=53, bitpix=-32, pageNumber=page,
                totalPages=4, loadable=False, source="tile-compressed, physical values")

oracle_run.finish(failures, WORK)
print(f"every one of {pages_checked} pages agrees with astropy through the program")
