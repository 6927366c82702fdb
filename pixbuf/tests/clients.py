"""The FITS loader through real gdk-pixbuf clients.

  gi           Python's GdkPixbuf: whole files, sizes, the incremental loader,
               file information and refusals, against the program's own
               conversion and against astropy
  thumbnailer  gdk-pixbuf-thumbnailer -s 128 on the bundled sample
  compressed   FITS files compressed whole and tile-compressed, by the types a
               MIME database of the system's and ours (--mime) gives their
               names: opened as the image viewer opens them, thumbnailed by
               the thumbnailer entries (--entry) that take their types; and
               compressed files that hold no FITS never reach the loader
               unless a FITS name sends them, and are then refused
  eog          the image viewer under Xvfb: a screenshot of the screen must
               show the sample's picture inside the viewer's window

Usage: clients.py CLIENT --loader SO --tool FITSFILTER --sample FITS --work DIR
                  [--keep DIR] [--mime XML] [--entry THUMBNAILER ...]
Each client runs with a loader cache of its own (gdk-pixbuf's loaders and
this one), made in DIR. --keep copies the thumbnail and the screenshot
there. Exits 77 (skipped) when a package the client needs is missing.
"""
import argparse
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import time

SKIP = 77
failures = []


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(SKIP)


def fail(what):
    failures.append(what)
    print("FAIL:", what)


def finish():
    if failures:
        sys.exit(1)
    print("ok")
    sys.exit(0)


args = argparse.ArgumentParser()
args.add_argument("client", choices=["gi", "thumbnailer", "compressed", "eog"])
args.add_argument("--loader", required=True)
args.add_argument("--tool", required=True)
args.add_argument("--sample", required=True)
args.add_argument("--work", required=True)
args.add_argument("--keep")
args.add_argument("--mime", help="the FITS types (dist/mime/fitsfilter.xml), for compressed")
args.add_argument("--entry", action="append", default=[], help="a thumbnailer entry, for compressed")
opts = args.parse_args()
os.makedirs(opts.work, exist_ok=True)

try:
    import numpy as np
except ImportError:
    skip("numpy (python3-numpy) is needed to compare pixels")
# No bytecode is written into the source tree, which the other client
# checks and the stretch check import from at the same moment.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "support"))
from pgm import read_pgm  # noqa: E402


def pkg_variable(name):
    try:
        return subprocess.run(["pkg-config", "--variable=" + name, "gdk-pixbuf-2.0"], capture_output=True,
                              text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ""


def make_cache():
    """A loader cache listing gdk-pixbuf's own loaders and ours."""
    query = pkg_variable("gdk_pixbuf_query_loaders") or shutil.which("gdk-pixbuf-query-loaders")
    if not query or not os.path.exists(query):
        skip("gdk-pixbuf-query-loaders (libgdk-pixbuf2.0-bin) is missing")
    system = sorted(glob.glob(os.path.join(pkg_variable("gdk_pixbuf_moduledir"), "*.so")))
    cache = os.path.join(opts.work, "loaders.cache")
    with open(cache, "w") as out:
        subprocess.run([query, *system, os.path.abspath(opts.loader)], stdout=out, check=True)
    with open(cache) as f:
        if os.path.abspath(opts.loader) not in f.read():
            raise SystemExit(f"gdk-pixbuf-query-loaders did not list {opts.loader}")
    return cache


CACHE = make_cache()
os.environ["GDK_PIXBUF_MODULE_FILE"] = CACHE


def run_tool(*a):
    return subprocess.run([opts.tool, *a], capture_output=True, text=True)


def program_view(path, *options):
    """The program's picture of page 1, top row first."""
    out = os.path.join(opts.work, os.path.basename(path) + "." + "_".join(o.strip("-") for o in options) + ".pgm")
    r = run_tool("convert", path, out, *options)
    if r.returncode != 0:
        raise SystemExit(f"fitsfilter convert {path} {' '.join(options)}: {r.stderr}")
    return read_pgm(out)


def pixbuf_rgb(pixbuf):
    w, h, stride, n = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
    raw = np.frombuffer(pixbuf.get_pixels(), dtype=np.uint8)
    return np.stack([raw[y * stride:y * stride + w * n] for y in range(h)]).reshape(h, w, n).astype(np.int64)


def pixbuf_grey(pixbuf, label):
    """The pixbuf's pixels as grey levels, after checking it is grey RGB."""
    rows = pixbuf_rgb(pixbuf)
    n = rows.shape[2]
    if n != 3 or pixbuf.get_has_alpha() or pixbuf.get_bits_per_sample() != 8:
        fail(f"{label}: {n} channels, alpha {pixbuf.get_has_alpha()}, {pixbuf.get_bits_per_sample()} bits")
    if not (np.array_equal(rows[..., 0], rows[..., 1]) and np.array_equal(rows[..., 1], rows[..., 2])):
        fail(f"{label}: red, green and blue differ")
    return rows[..., 0].astype(np.int64)


def pixbuf_grey_alpha(pixbuf, label):
    """The pixbuf's grey levels and its alpha (None without), after checking
    that red, green and blue are equal."""
    rows = pixbuf_rgb(pixbuf)
    if rows.shape[2] != (4 if pixbuf.get_has_alpha() else 3) or pixbuf.get_bits_per_sample() != 8:
        fail(f"{label}: {rows.shape[2]} channels, alpha {pixbuf.get_has_alpha()}, {pixbuf.get_bits_per_sample()} bits")
    if not (np.array_equal(rows[..., 0], rows[..., 1]) and np.array_equal(rows[..., 1], rows[..., 2])):
        fail(f"{label}: red, green and blue differ")
    return rows[..., 0], (rows[..., 3] if pixbuf.get_has_alpha() else None)


def compare(label, got, want, tolerance=1):
    if got.shape != want.shape:
        fail(f"{label}: {got.shape[1]} x {got.shape[0]}, expected {want.shape[1]} x {want.shape[0]}")
        return
    worst = int(np.abs(got - want).max())
    if worst > tolerance:
        y, x = np.unravel_index(np.argmax(np.abs(got - want)), got.shape)
        fail(f"{label}: levels differ by up to {worst} (at row {y}, column {x}: {got[y, x]}, expected {want[y, x]})")


def program_message(path):
    """Why the program refuses to convert `path`, without the path."""
    r = run_tool("convert", path, os.path.join(opts.work, "refused.pgm"), "--stretch", "zscale")
    return r.stderr.strip().split(f"{path}: ", 1)[-1] if r.returncode != 0 else ""


# --------------------------------------------------------------------------
def client_gi():
    try:
        import gi
        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf, GLib
    except (ImportError, ValueError) as e:
        skip(f"Python's gi with GdkPixbuf (python3-gi, gir1.2-gdkpixbuf-2.0) is missing: {e}")
    try:
        from astropy.io import fits
        from astropy.visualization import ZScaleInterval
    except ImportError:
        skip("astropy (python3-astropy) is needed to write the pages and stretch them")

    # The bundled sample: page 1, 16-bit, through zscale.
    want = program_view(opts.sample, "--stretch", "zscale")
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(opts.sample)
    compare("sample.fits through new_from_file", pixbuf_grey(pixbuf, "sample.fits"), want, tolerance=0)

    # Fed in small pieces to the incremental loader, by MIME type.
    with open(opts.sample, "rb") as f:
        data = f.read()
    loader = GdkPixbuf.PixbufLoader.new_with_mime_type("image/fits")
    for at in range(0, len(data), 1000):
        loader.write(data[at:at + 1000])
    loader.close()
    compare("sample.fits through the incremental loader", pixbuf_grey(loader.get_pixbuf(), "incremental"), want, 0)
    fmt = loader.get_format()
    if fmt.get_name() != "fits" or "image/fits" not in fmt.get_mime_types():
        fail(f"format {fmt.get_name()} with MIME types {fmt.get_mime_types()}")

    # At a smaller size: box-filtered by the loader as the program makes
    # thumbnails.
    small = GdkPixbuf.Pixbuf.new_from_file_at_size(opts.sample, 64, 64)
    compare("sample.fits at 64 x 64", pixbuf_grey(small, "64 x 64"),
            program_view(opts.sample, "--stretch", "zscale", "--thumbnail", "64"), tolerance=0)

    info, width, height = GdkPixbuf.Pixbuf.get_file_info(opts.sample)
    if info is None or info.get_name() != "fits" or (width, height) != (256, 256):
        fail(f"get_file_info: {info and info.get_name()}, {width} x {height}")

    # Pages of every depth against astropy's zscale on their physical
    # values (BSCALE and BZERO applied, blanks left out); blanks (NaN,
    # +-Inf) transparent and every other pixel opaque. The first picture is
    # shown: past a 1-D primary, extension 1. Rows: the file's first row is
    # the picture's bottom.
    rng = np.random.default_rng(7)
    sky = 3000 + rng.normal(0, 40, (120, 170)) + 0.2 * np.arange(170)
    sky[30:33, 100:103] = 40000
    sky[5, 160] = 0
    blanks = sky.astype(np.float32)
    blanks[[3, 60, 119], [0, 85, 169]] = [np.nan, np.inf, -np.inf]
    scaled = fits.PrimaryHDU(np.rint(sky * 4).astype(np.float64))
    scaled.scale("int16", bscale=0.25, bzero=3000)
    pages = [
        ("16-bit", [fits.PrimaryHDU(np.clip(np.rint(sky), 0, 65535).astype(np.uint16))]),
        ("16-bit scaled", [scaled]),
        ("8-bit", [fits.PrimaryHDU(rng.integers(60, 140, (33, 21)).astype(np.uint8))]),
        ("32-bit", [fits.PrimaryHDU(rng.integers(-100000, 100000, (17, 29)).astype(np.int32))]),
        ("64-bit", [fits.PrimaryHDU(np.rint(sky * 1e9).astype(np.int64))]),
        ("float32 with blanks", [fits.PrimaryHDU(blanks)]),
        ("float64", [fits.PrimaryHDU(sky * 1e-6)]),
        ("float32 behind a 1-D primary", [fits.PrimaryHDU(np.arange(10, dtype=np.int16)),
                                          fits.ImageHDU(blanks[:50, :40])]),
    ]
    for label, hdus in pages:
        path = os.path.join(opts.work, label.replace(" ", "-") + ".fits")
        fits.HDUList(hdus).writeto(path, overwrite=True)
        with fits.open(path) as f:
            values = np.asarray(f[len(hdus) - 1].data, dtype=np.float64)
        finite = np.isfinite(values)
        vmin, vmax = ZScaleInterval().get_limits(values[finite])
        with np.errstate(invalid="ignore"):
            want = np.floor(np.clip((values - vmin) / (vmax - vmin), 0, 1) * 255 + 0.5)[::-1]
        grey, alpha = pixbuf_grey_alpha(GdkPixbuf.Pixbuf.new_from_file(path), label)
        if finite.all():
            if alpha is not None:
                fail(f"{label}: an alpha channel on a page without blanks")
            compare(f"{label} against astropy's zscale", grey, want)
        elif alpha is None:
            fail(f"{label}: no alpha channel for its blanks")
        else:
            opaque = finite[::-1]
            compare(f"{label}: alpha", alpha, np.where(opaque, 255, 0), tolerance=0)
            compare(f"{label} against astropy's zscale", np.where(opaque, grey, 0), np.where(opaque, want, 0))

    # A page of NaN alone: a fully transparent picture.
    path = os.path.join(opts.work, "all-nan.fits")
    fits.PrimaryHDU(np.full((6, 9), np.nan, dtype=np.float32)).writeto(path, overwrite=True)
    _, alpha = pixbuf_grey_alpha(GdkPixbuf.Pixbuf.new_from_file(path), "all NaN")
    if alpha is None or alpha.shape != (6, 9) or alpha.any():
        fail(f"all NaN: alpha {alpha}")

    # Refusals are GdkPixbuf errors carrying the program's message.
    cut = os.path.join(opts.work, "cut.fits")
    with open(cut, "wb") as f:
        f.write(data[:2880 + 1000])
    no_end = os.path.join(opts.work, "no-end.fits")
    with open(no_end, "wb") as f:
        f.write(b"SIMPLE  =                    T" + b" " * (2880 - 30))
    one_d = os.path.join(opts.work, "one-d.fits")
    fits.PrimaryHDU(np.arange(10, dtype=np.int16)).writeto(one_d, overwrite=True)
    for path, words in ((cut, "no picture"), (no_end, "(status"), (one_d, "no picture")):
        try:
            GdkPixbuf.Pixbuf.new_from_file(path)
            fail(f"{os.path.basename(path)} loaded")
        except GLib.Error as e:
            message = program_message(path)
            if e.domain != "gdk-pixbuf-error-quark" or not message or message not in e.message or words not in e.message:
                fail(f"{os.path.basename(path)}: error {e.domain}: {e.message!r}; the program says {message!r}")


# --------------------------------------------------------------------------
def client_thumbnailer():
    thumbnailer = shutil.which("gdk-pixbuf-thumbnailer")
    if not thumbnailer:
        skip("gdk-pixbuf-thumbnailer (libgdk-pixbuf2.0-bin) is missing")
    try:
        import gi
        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf
    except (ImportError, ValueError) as e:
        skip(f"Python's gi with GdkPixbuf (python3-gi, gir1.2-gdkpixbuf-2.0) reads the thumbnail: {e}")
    out = os.path.join(opts.work, "thumbnail.png")
    if os.path.exists(out):
        os.remove(out)
    r = subprocess.run([thumbnailer, "-s", "128", opts.sample, out], capture_output=True, text=True, timeout=60)
    if r.returncode != 0 or not os.path.exists(out):
        fail(f"gdk-pixbuf-thumbnailer exited {r.returncode}: {r.stderr}")
        return
    thumb = GdkPixbuf.Pixbuf.new_from_file(out)
    grey = pixbuf_grey(thumb.flatten(0) if thumb.get_has_alpha() else thumb, "thumbnail")
    compare("gdk-pixbuf-thumbnailer -s 128", grey, program_view(opts.sample, "--stretch", "zscale", "--thumbnail",
                                                                  "128"))
    if opts.keep:
        shutil.copy(out, os.path.join(opts.keep, "thumbnail-sample.png"))


# --------------------------------------------------------------------------
def entry_command(entry, content_type, path, out, size):
    """The command of the thumbnailer entry that takes content_type, as a
    file manager runs it (%i path, %u URI, %o output, %s size); None when no
    entry takes the type."""
    import shlex
    from urllib.parse import quote
    for name in entry:
        with open(name, encoding="utf-8") as f:
            text = f.read()
        types = re.search(r"^MimeType=(.*)$", text, re.M).group(1).split(";")
        if content_type not in types:
            continue
        fields = {"%i": path, "%u": "file://" + quote(os.path.abspath(path)), "%o": out, "%s": str(size)}
        command = [fields.get(a, a) for a in shlex.split(re.search(r"^Exec=(.*)$", text, re.M).group(1))]
        # The program as built, not one installed on the machine.
        return [opts.tool if command[0] == "fitsfilter" else command[0], *command[1:]]
    return None


def client_compressed():
    system_types = "/usr/share/mime/packages/freedesktop.org.xml"
    update = shutil.which("update-mime-database")
    if not update or not os.path.exists(system_types):
        skip("update-mime-database and the system's MIME types (shared-mime-info) are missing")
    if not opts.mime or not opts.entry:
        raise SystemExit("compressed needs --mime and --entry")
    # The database GIO reads: the system's types and ours, nothing else;
    # read on GIO's first look-up, so made before gi is imported.
    share = os.path.join(opts.work, "share")
    shutil.rmtree(share, ignore_errors=True)
    os.makedirs(os.path.join(share, "mime", "packages"))
    for xml in (system_types, opts.mime):
        shutil.copy(xml, os.path.join(share, "mime", "packages"))
    subprocess.run([update, os.path.join(share, "mime")], check=True, capture_output=True)
    os.environ.update(XDG_DATA_DIRS=share, XDG_DATA_HOME=os.path.join(opts.work, "home"))
    try:
        import gi
        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf, Gio, GLib
    except (ImportError, ValueError) as e:
        skip(f"Python's gi with GdkPixbuf (python3-gi, gir1.2-gdkpixbuf-2.0) is missing: {e}")
    try:
        from astropy.io import fits
    except ImportError:
        skip("astropy (python3-astropy) is needed to write a tile-compressed file")
    import bz2
    import gzip
    import lzma
    packers = {".gz": gzip.compress, ".bz2": bz2.compress, ".xz": lzma.compress}

    def write(name, data):
        path = os.path.join(opts.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def content_type(path):
        with open(path, "rb") as f:
            return Gio.content_type_guess(path, f.read(4096))[0]

    def as_the_viewer_opens(path):
        """By the type GIO gives the file's name and content, as the image
        viewer asks gdk-pixbuf for a loader; the file fed in pieces."""
        loader = GdkPixbuf.PixbufLoader.new_with_mime_type(Gio.content_type_get_mime_type(content_type(path)))
        with open(path, "rb") as f:
            data = f.read()
        try:
            for at in range(0, len(data), 4096):
                loader.write(data[at:at + 4096])
        finally:
            loader.close()
        return loader.get_pixbuf(), loader.get_format().get_name()

    with open(opts.sample, "rb") as f:
        sample = f.read()
    want = program_view(opts.sample, "--stretch", "zscale")
    # A tile-compressed file (Rice, lossless) of a 16-bit sky, shown as
    # its uncompressed original.
    rng = np.random.default_rng(11)
    sky = np.clip(np.rint(2000 + rng.normal(0, 30, (90, 130)) + 0.3 * np.arange(130)), 0, 32767).astype(np.int16)
    original = os.path.join(opts.work, "sky.fits")
    fits.PrimaryHDU(sky).writeto(original, overwrite=True)
    tiled = os.path.join(opts.work, "sky.fz")
    fits.HDUList([fits.PrimaryHDU(), fits.CompImageHDU(sky, compression_type="RICE_1")]).writeto(tiled, overwrite=True)

    files = [(write("sample" + suffix, packers[os.path.splitext(suffix)[1].lower()](sample)), kind, want)
             for suffix, kind in ((".fits.gz", "application/x-gzip-compressed-fits"),
                                  (".fits.bz2", "application/x-bzip2-compressed-fits"),
                                  (".fits.xz", "application/x-xz-compressed-fits"),
                                  (".fit.bz2", "application/x-bzip2-compressed-fits"),
                                  (".FTS.XZ", "application/x-xz-compressed-fits"))]
    files.append((tiled, "application/fits", program_view(original, "--stretch", "zscale")))
    for path, kind, view in files:
        label = os.path.basename(path)
        found = content_type(path)
        if found != kind:
            fail(f"{label} is {found}, not {kind}")
            continue
        try:
            pixbuf, name = as_the_viewer_opens(path)
        except GLib.Error as e:
            fail(f"{label} by its type {kind}: {e.message}")
            continue
        if name != "fits":
            fail(f"{label} was loaded by {name}")
        compare(f"{label} as the viewer opens it", pixbuf_grey(pixbuf, label), view, tolerance=0)
    # gdk-pixbuf's own choice (by content, by name for gzip) finds the
    # loader for these.
    for path, view in ((files[0][0], want), (tiled, files[-1][2])):
        compare(f"{os.path.basename(path)} by new_from_file",
                pixbuf_grey(GdkPixbuf.Pixbuf.new_from_file(path), path), view, tolerance=0)

    # Thumbnails, by the entry that takes each type, as a file manager
    # makes them.
    thumbnail_view = program_view(opts.sample, "--stretch", "zscale", "--thumbnail", "64")
    for path, kind, _ in files[:3]:
        out = os.path.join(opts.work, os.path.basename(path) + ".thumbnail.png")
        if os.path.exists(out):
            os.remove(out)
        command = entry_command(opts.entry, kind, path, out, 64)
        if command is None:
            fail(f"no thumbnailer entry takes {kind}")
            continue
        if shutil.which(command[0]) is None:
            print(f"{command[0]} is missing: no thumbnail of {os.path.basename(path)}")
            continue
        r = subprocess.run(command, capture_output=True, text=True, timeout=60)
        if r.returncode != 0 or not os.path.exists(out):
            fail(f"{' '.join(command)} exited {r.returncode}: {r.stderr}")
            continue
        thumb = GdkPixbuf.Pixbuf.new_from_file(out)
        compare(f"{os.path.basename(command[0])}'s thumbnail of {os.path.basename(path)}",
                pixbuf_grey(thumb.flatten(0) if thumb.get_has_alpha() else thumb, out), thumbnail_view)

    # Compressed files that hold no FITS: under the compression's own name,
    # their type is the compression's, which no loader serves; gdk-pixbuf
    # finds no loader for them.
    png = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, False, 8, 4, 3)
    png.fill(0x336699ff)
    png = png.save_to_bufferv("png", [], [])[1]
    text = b"SIMPLE  = T\nnot a FITS header, but text\n" * 40
    for name, data, kind in (("picture.png.gz", gzip.compress(png), "application/gzip"),
                             ("notes.gz", gzip.compress(text), "application/gzip"),
                             ("picture.bz2", bz2.compress(png), "application/x-bzip"),
                             ("notes.xz", lzma.compress(text), "application/x-xz")):
        path = write(name, data)
        found = content_type(path)
        if found != kind:
            fail(f"{name} is {found}, not {kind}")
        try:
            GdkPixbuf.PixbufLoader.new_with_mime_type(Gio.content_type_get_mime_type(found))
            fail(f"a loader serves {found}")
        except GLib.Error:
            pass
        try:
            GdkPixbuf.Pixbuf.new_from_file(path)
            fail(f"{name} loaded")
        except GLib.Error as e:
            if not e.matches(GdkPixbuf.pixbuf_error_quark(), GdkPixbuf.PixbufError.UNKNOWN_TYPE):
                fail(f"{name}: {e.message} (code {e.code}): a loader took it")
    # Sent to the loader by a FITS name, they are refused with the
    # program's message: a picture, text, data that expands to noise, and
    # compressed data cut short.
    for name, data in (("picture.fits.gz", gzip.compress(png)), ("notes.fits.xz", lzma.compress(text)),
                       ("noise.fits.bz2", bz2.compress(rng.integers(0, 256, 5000).astype(np.uint8).tobytes())),
                       ("cut.fits.gz", gzip.compress(sample)[:3000])):
        path = write(name, data)
        message = program_message(path)
        for how, load in (("as the viewer opens it", as_the_viewer_opens),
                          ("by new_from_file", GdkPixbuf.Pixbuf.new_from_file)):
            if how == "by new_from_file" and not name.endswith(".gz"):
                continue
            try:
                load(path)
                fail(f"{name} loaded {how}")
            except GLib.Error as e:
                if e.domain != "gdk-pixbuf-error-quark" or not message or message not in e.message:
                    fail(f"{name} {how}: {e.domain}: {e.message!r}; the program says {message!r}")


# --------------------------------------------------------------------------
def find_picture(screen, picture):
    """Where `picture` (grey) lies in `screen` (grey), or None."""
    h, w = picture.shape
    cy, cx = h // 2, w // 2
    patch = picture[cy - 8:cy + 8, cx - 8:cx + 8]
    for y, x in np.argwhere(screen == picture[cy, cx]):
        top, left = y - cy, x - cx
        if top < 0 or left < 0 or top + h > screen.shape[0] or left + w > screen.shape[1]:
            continue
        if np.abs(screen[y - 8:y + 8, x - 8:x + 8] - patch).max() <= 1:
            return top, left
    return None


def client_eog():
    for program, package in [("eog", "eog"), ("Xvfb", "xvfb"), ("import", "imagemagick"), ("xwininfo", "x11-utils")]:
        if not shutil.which(program):
            skip(f"{program} ({package}) is missing")
    try:
        import gi
        gi.require_version("GdkPixbuf", "2.0")
        from gi.repository import GdkPixbuf
    except (ImportError, ValueError) as e:
        skip(f"Python's gi with GdkPixbuf (python3-gi, gir1.2-gdkpixbuf-2.0) reads the screenshot: {e}")

    home = os.path.join(opts.work, "home")
    runtime = os.path.join(opts.work, "runtime")
    os.makedirs(home, exist_ok=True)
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "640x480x24", "-nolisten", "tcp"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    os.close(write_fd)
    viewer = None
    try:
        display = ""
        with os.fdopen(read_fd) as f:
            display = ":" + f.readline().strip()
        if display == ":":
            fail("Xvfb did not start")
            return
        env = dict(os.environ, DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=home + "/.config",
                   XDG_CACHE_HOME=home + "/.cache", NO_AT_BRIDGE="1", GSETTINGS_BACKEND="memory",
                   GDK_BACKEND="x11")
        command = ["eog", opts.sample]
        if shutil.which("dbus-run-session"):
            command = ["dbus-run-session", "--", *command]
        log = open(os.path.join(opts.work, "eog.log"), "w")
        viewer = subprocess.Popen(command, env=env, stdout=log, stderr=log, start_new_session=True)

        want = program_view(opts.sample, "--stretch", "zscale")
        shot = os.path.join(opts.work, "eog-sample.png")
        found = None
        geometry = None
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and found is None:
            time.sleep(0.5)
            tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True).stdout
            line = next((l for l in tree.splitlines() if '"sample.fits"' in l), None)
            if line is None:
                continue
            # "  0x200007 "sample.fits": ("eog" "Eog")  487x360+76+60  +76+60"
            size, _, _ = line.split()[-2].partition("+")
            left, top = (int(v) for v in line.split()[-1].lstrip("+").split("+"))
            w, h = (int(v) for v in size.split("x"))
            geometry = (left, top, w, h)
            if subprocess.run(["import", "-window", "root", shot], env=env, capture_output=True).returncode != 0:
                continue
            found = find_picture(pixbuf_rgb(GdkPixbuf.Pixbuf.new_from_file(shot))[..., 1], want)
        if found is None:
            fail(f"no screenshot showed the sample's picture within 60 s (window {geometry}); see {shot} and "
                 f"{log.name}")
            return
        top, left = found
        h, w = want.shape
        region = pixbuf_rgb(GdkPixbuf.Pixbuf.new_from_file(shot))[top:top + h, left:left + w]
        if not (np.array_equal(region[..., 0], region[..., 1]) and np.array_equal(region[..., 1], region[..., 2])):
            fail("the viewer's picture is not grey")
        wl, wt, ww, wh = geometry
        if not (wl <= left and wt <= top and left + w <= wl + ww and top + h <= wt + wh):
            fail(f"the picture at {left},{top} lies outside the viewer's window {geometry}")
        compare("the viewer's picture", region[..., 1], want)
        print(f"the picture shows at {left},{top} in the viewer's window {ww}x{wh}+{wl}+{wt}")
        if opts.keep:
            shutil.copy(shot, os.path.join(opts.keep, "eog-sample.png"))
    finally:
        for p in (viewer, xvfb):
            if p is not None and p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()


{"gi": client_gi, "thumbnailer": client_thumbnailer, "compressed": client_compressed, "eog": client_eog}[opts.client]()
finish()
