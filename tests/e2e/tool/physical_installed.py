"""The FITS files installed packages ship, through the program, against
astropy.

Every file under the folders given (.fits, .fit, .fts, each also gzipped,
and .fz) is opened with astropy. Its image HDUs with pixels (the primary,
IMAGE extensions and tile-compressed images whose data astropy reads, of two
axes or more, every one at least a pixel, the data in the file; not random
groups, not tables) must be the pages `fitsfilter info --all-pages` lists,
in file order, and `fitsfilter convert FILE --page N OUT.pam --stretch
zscale` must be astropy's ZScaleInterval and LinearStretch of the page's
first plane: within one grey level on at least MATCHED_SHARE of its finite
pixels, its blanks (the values that are not finite) transparent. Files
astropy cannot read are counted and passed over. A summary line gives the
files, image HDUs and pages matched; a mismatch fails with the file, the HDU
and the numbers.

Usage: physical_installed.py FITSFILTER WORKDIR [FOLDER...] (by default the
distribution's Python packages and /usr/share). Exits 77 (skipped) when
astropy or numpy is missing or no FITS file is found.
"""
import concurrent.futures
import gzip
import os
import re
import shutil
import sys
import warnings

try:
    import numpy as np
    from astropy.io import fits
except ImportError as e:
    print(f"SKIP: astropy and numpy (python3-astropy, python3-numpy) are needed: {e}")
    sys.exit(77)
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import oracle_run  # noqa: E402
from oracle_run import run  # noqa: E402
from physical_oracle import compare, first_plane, image_hdus, physical_values, zscale_levels  # noqa: E402

TOOL, WORK_ROOT = sys.argv[1], sys.argv[2]
FOLDERS = sys.argv[3:] or ["/usr/lib/python3/dist-packages", "/usr/share"]
SUFFIXES = (".fits", ".fit", ".fts", ".fits.gz", ".fit.gz", ".fts.gz", ".fz")
# The share of a page's finite pixels within one grey level of astropy's.
MATCHED_SHARE = 0.995
# Files larger than this are passed over, named, to keep the run short.
LARGEST_FILE = 256 << 20
# Files checked at once; each check runs the program one page at a time.
JOBS = min(4, os.cpu_count() or 1)

WORK = oracle_run.run_folder(WORK_ROOT, "the pictures")

PAGE_LINE = re.compile(r"^  page (\d+)(?: \((.*?)\))?: ")
ORIGIN = re.compile(r"^(primary|extension (\d+))\b")


def fits_files():
    found = []
    for folder in FOLDERS:
        for root, _, names in os.walk(folder):
            found += [os.path.join(root, n) for n in names if n.lower().endswith(SUFFIXES)]
    return sorted(p for p in found if os.path.isfile(p))


def file_bytes(path):
    """The file's size once expanded: astropy reads gzipped files whole."""
    with open(path, "rb") as f:
        gzipped = f.read(2) == b"\x1f\x8b"
    if gzipped:
        with gzip.open(path, "rb") as f:
            return len(f.read())
    return os.path.getsize(path)


def pictures(path):
    """(HDU index, first plane of its values) of every image HDU with pixels
    in the file, in order; None when astropy cannot read the file."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with fits.open(path, memmap=False) as hdul:
                size = file_bytes(path)
                found = []
                for index, hdu in image_hdus(hdul):
                    # From the cards as they stand: reading scaled data
                    # rewrites BITPIX.
                    header = hdu.header
                    axes = [header.get(f"NAXIS{i}", 0) for i in range(1, header.get("NAXIS", 0) + 1)]
                    stored = abs(header.get("BITPIX", 0)) // 8 * int(np.prod(axes, dtype=np.int64))
                    if not isinstance(hdu, fits.CompImageHDU) and hdu.fileinfo()["datLoc"] + stored > size:
                        continue  # its data is not in the file
                    if hdu.data is None or hdu.data.ndim < 2 or 0 in hdu.data.shape:
                        continue
                    found.append((index, first_plane(physical_values(hdu))))
                return found
    except Exception as e:  # astropy's refusals are of many kinds
        return f"{type(e).__name__}: {e}"


def listed_pages(path):
    """(page, HDU index or None) of the lines of info --all-pages; None where
    the filter numbers the pages of a file handed whole."""
    r = run(TOOL, "info", "--all-pages", path, expect=None)
    pages = []
    for line in r.stdout.splitlines()[1:]:
        if m := PAGE_LINE.match(line):
            origin = ORIGIN.match(m[2]) if m[2] else None
            hdu = None if origin is None else int(origin[2] or 0)
            pages.append((int(m[1]), hdu))
    return pages, r


def check_file(number, path):
    """(image HDUs, pages matched, failures, why it was passed over)."""
    if os.path.getsize(path) > LARGEST_FILE:
        return 0, 0, [], f"larger than {LARGEST_FILE >> 20} MB"
    found = pictures(path)
    if isinstance(found, str):
        return 0, 0, [], f"astropy cannot read it ({found})"
    failures = []
    pages, r = listed_pages(path)
    want = [(n, index) for n, (index, _) in enumerate(found, 1)]
    got = [(n, want[n - 1][1] if hdu is None and n <= len(want) else hdu) for n, hdu in pages]
    if got != want:
        failures.append(f"{path}: info --all-pages lists pages {pages} (exit {r.returncode}), astropy's images "
                        f"with pixels are HDUs {[i for i, _ in found]}: {r.stderr.strip()}")
    matched = 0
    for page, (index, values) in enumerate(found, 1):
        label = f"{path} HDU {index} (page {page}) --stretch zscale"
        out = os.path.join(WORK, f"{number}-{page}.pam")
        try:
            run(TOOL, "convert", path, "--page", page, out, "--stretch", "zscale")
        except AssertionError as e:
            failures.append(f"{label}: {e}")
            continue
        want_levels, limits = zscale_levels(values)
        problems, within, finite = compare(label, out, values, want_levels, 255, MATCHED_SHARE)
        if problems:
            failures += [f"{p} (astropy's limits {limits}, {within} of {finite} finite pixels within one)"
                         for p in problems]
        else:
            matched += 1
        os.remove(out)
    return len(found), matched, failures, None


files = fits_files()
if not files:
    print(f"SKIP: no FITS file under {', '.join(FOLDERS)}")
    shutil.rmtree(WORK, ignore_errors=True)
    sys.exit(77)
with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
    results = list(pool.map(check_file, range(len(files)), files))
failures = [f for _, _, found, _ in results for f in found]
for path, (_, _, _, why) in zip(files, results):
    if why:
        print(f"passed over {path}: {why}")
images = sum(r[0] for r in results)
matched = sum(r[1] for r in results)
passed_over = sum(1 for r in results if r[3])
print(f"installed FITS files: {len(files)} files ({passed_over} passed over), {images} image HDUs with pixels, "
      f"{matched} pages matched astropy's zscale")
oracle_run.finish(failures, WORK, "the pictures")
