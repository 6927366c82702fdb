#!/usr/bin/env python3
"""Holds the desktop's FITS type together.

dist/mime/fitsfilter.xml must extend the type that the system's
shared-mime-info calls FITS, under its canonical name, with the same
aliases and magic and every name the system gives it; the loader's
fill_info (as gdk-pixbuf-query-loaders reads it) and the thumbnailer entry
must name exactly that type and its aliases, and the loader's extensions
must be the plain names. Then a MIME database built from the system's
definitions and ours must give every name of ours the FITS type, shown as
an image, while other compressed files keep theirs.

Usage: check_mime.py --xml fitsfilter.xml --loader libpixbufloader-fits.so
                     --query-loaders PATH --thumbnailer fits-pixbuf.thumbnailer
                     --sample sample.fits [--system freedesktop.org.xml]
"""
import argparse
import bz2
import gzip
import lzma
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

NS = {"m": "http://www.freedesktop.org/standards/shared-mime-info"}


def describe(element):
    return {
        "aliases": {a.get("type") for a in element.findall("m:alias", NS)},
        "globs": {g.get("pattern") for g in element.findall("m:glob", NS)},
        "magic": {(m.get("type"), m.get("value"), m.get("offset"))
                  for m in element.findall("m:magic/m:match", NS)},
        "icon": {i.get("name") for i in element.findall("m:generic-icon", NS)},
    }


def loader_formats(query_loaders, loader):
    """The mime types and extensions the loader's fill_info gives."""
    out = subprocess.run([query_loaders, loader], capture_output=True, text=True, check=True).stdout
    lines = [line for line in out.splitlines() if line.startswith('"')]
    # A module's lines: its path, its name, its mime types, its extensions, its signatures.
    quoted = [re.findall(r'"([^"]*)"', line) for line in lines]
    return {q for q in quoted[2] if q}, {q for q in quoted[3] if q}


def main():
    parser = argparse.ArgumentParser()
    for name in ("--xml", "--loader", "--query-loaders", "--thumbnailer", "--sample"):
        parser.add_argument(name, required=True)
    parser.add_argument("--system", default="/usr/share/mime/packages/freedesktop.org.xml")
    args = parser.parse_args()
    failures = []

    types = ET.parse(args.xml).getroot().findall("m:mime-type", NS)
    if len(types) != 1:
        sys.exit(f"{args.xml} defines {len(types)} types, not one")
    fits_type = types[0].get("type")
    ours = describe(types[0])
    served = {fits_type} | ours["aliases"]
    if "image-x-generic" not in ours["icon"]:
        failures.append("the type is not shown as an image (generic-icon image-x-generic)")

    if os.path.exists(args.system):
        system = ET.parse(args.system).getroot()
        by_type = {t.get("type"): t for t in system.findall("m:mime-type", NS)}
        if fits_type not in by_type:
            failures.append(f"{args.system} has no type {fits_type}: ours would not extend its FITS")
        else:
            theirs = describe(by_type[fits_type])
            if ours["aliases"] != theirs["aliases"]:
                failures.append(f"aliases: ours {sorted(ours['aliases'])}, the system's {sorted(theirs['aliases'])}")
            if ours["magic"] != theirs["magic"]:
                failures.append(f"magic: ours {ours['magic']}, the system's {theirs['magic']}")
            if not theirs["globs"] <= ours["globs"]:
                failures.append(f"the system's names {sorted(theirs['globs'] - ours['globs'])} are not ours")
        for alias in ours["aliases"]:
            if alias in by_type:
                failures.append(f"{alias} is a type of its own in {args.system}, not an alias")
    else:
        print(f"{args.system} is missing: the system's FITS type was not compared")

    mime_types, extensions = loader_formats(args.query_loaders, args.loader)
    if mime_types != served:
        failures.append(f"the loader serves {sorted(mime_types)}, the type is {sorted(served)}")
    plain = {g[2:] for g in ours["globs"] if re.fullmatch(r"\*\.[a-z]+", g) and g != "*.fz"}
    if extensions != plain:
        failures.append(f"the loader's extensions {sorted(extensions)}, the plain names {sorted(plain)}")
    with open(args.thumbnailer, encoding="utf-8") as f:
        entry = re.search(r"^MimeType=(.*)$", f.read(), re.M)
    thumbnailed = {t for t in (entry.group(1).split(";") if entry else []) if t}
    if thumbnailed != served:
        failures.append(f"the thumbnailer takes {sorted(thumbnailed)}, the type is {sorted(served)}")

    update, gio = shutil.which("update-mime-database"), shutil.which("gio")
    if update and gio and os.path.exists(args.system):
        with tempfile.TemporaryDirectory() as work:
            packages = os.path.join(work, "mime", "packages")
            os.makedirs(packages)
            shutil.copy(args.system, packages)
            shutil.copy(args.xml, packages)
            subprocess.run([update, os.path.join(work, "mime")], check=True, capture_output=True)
            with open(args.sample, "rb") as f:
                fits = f.read()
            packers = {".gz": gzip.compress, ".bz2": bz2.compress, ".xz": lzma.compress}

            def content_type(name, data):
                path = os.path.join(work, name)
                with open(path, "wb") as f:
                    f.write(data)
                env = dict(os.environ, XDG_DATA_DIRS=work, XDG_DATA_HOME=os.path.join(work, "home"))
                info = subprocess.run([gio, "info", "-a", "standard::content-type,standard::icon", path],
                                      capture_output=True, text=True, env=env, check=True).stdout
                return (re.search(r"content-type: (\S+)", info).group(1),
                        re.search(r"standard::icon: (.*)", info).group(1))

            for glob in sorted(ours["globs"]):
                name = "x" + glob[1:]
                pack = packers.get(os.path.splitext(name)[1], lambda data: data)
                for spelling in (name, name.upper()):
                    found, icons = content_type(spelling, pack(fits))
                    if found != fits_type or "image-x-generic" not in icons:
                        failures.append(f"{spelling} is {found} ({icons}), not {fits_type} shown as an image")
            for name, pack, want in (("x.gz", gzip.compress, "application/gzip"),
                                     ("x.tar.xz", lzma.compress, "application/x-xz-compressed-tar"),
                                     ("noname", lambda data: data, fits_type)):
                found, _ = content_type(name, pack(fits))
                if found != want:
                    failures.append(f"{name} is {found}, not {want}")
    else:
        print("update-mime-database or gio is missing: the database was not built")

    for failure in failures:
        print("FAIL:", failure)
    print(f"FITS type checked: {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
