#!/usr/bin/env python3
"""Holds the desktop's FITS types together.

dist/mime/fitsfilter.xml must extend the type that the system's
shared-mime-info calls FITS, under its canonical name, with the same
aliases and magic and every name the system gives it, and declare for each
compression the host expands (gzip, bzip2, xz) a type of its own: a
sub-class of the system's type for the compression, shown as an image,
with no magic and exactly the double names (*.fits.gz, ...), weighted above
the compression's own. The loader's fill_info (as gdk-pixbuf-query-loaders
reads it) must name every one of these types and their aliases, with FITS's
signature alone and the plain names as its extensions; the gdk-pixbuf
thumbnailer entry the types gdk-pixbuf can hand the loader (FITS and
gzip-compressed FITS) and the program's entry the others. Then a MIME
database built from the system's definitions and ours must give every name
of ours its type, shown as an image, while compressed files without a FITS
name keep the compression's type.

Usage: check_mime.py --xml fitsfilter.xml --loader libpixbufloader-fits.so
                     --query-loaders PATH --thumbnailer fits-pixbuf.thumbnailer
                     --program-thumbnailer fitsfilter.thumbnailer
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
# The system's type of each compression the host expands, its file
# suffix, and how to make such a file.
COMPRESSIONS = {
    "application/gzip": (".gz", gzip.compress),
    "application/x-bzip": (".bz2", bz2.compress),
    "application/x-xz": (".xz", lzma.compress),
}
# The weight shared-mime-info gives a glob that names none.
DEFAULT_WEIGHT = 50
# The types gdk-pixbuf can hand the loader by a file's name: it picks a
# loader by content and consults the name only when the content is gzip.
PIXBUF_REACHES = {"application/gzip"}


def describe(element):
    return {
        "aliases": {a.get("type") for a in element.findall("m:alias", NS)},
        "globs": {g.get("pattern") for g in element.findall("m:glob", NS)},
        "weights": {g.get("pattern"): int(g.get("weight", DEFAULT_WEIGHT)) for g in element.findall("m:glob", NS)},
        "magic": {(m.get("type"), m.get("value"), m.get("offset"))
                  for m in element.findall("m:magic/m:match", NS)},
        "icon": {i.get("name") for i in element.findall("m:generic-icon", NS)},
        "parents": {p.get("type") for p in element.findall("m:sub-class-of", NS)},
        "comment": (element.findtext("m:comment", "", NS) or "").strip(),
    }


def thumbnailer_types(path):
    with open(path, encoding="utf-8") as f:
        entry = re.search(r"^MimeType=(.*)$", f.read(), re.M)
    return {t for t in (entry.group(1).split(";") if entry else []) if t}


def loader_formats(query_loaders, loader):
    """The mime types, extensions and signature prefixes the loader's
    fill_info gives."""
    out = subprocess.run([query_loaders, loader], capture_output=True, text=True, check=True).stdout
    lines = [line for line in out.splitlines() if line.startswith('"')]
    # A module's lines: its path, its name, its mime types, its extensions, its signatures.
    quoted = [re.findall(r'"([^"]*)"', line) for line in lines]
    return {q for q in quoted[2] if q}, {q for q in quoted[3] if q}, {q[0] for q in quoted[4:] if q}


def main():
    parser = argparse.ArgumentParser()
    for name in ("--xml", "--loader", "--query-loaders", "--thumbnailer", "--program-thumbnailer", "--sample"):
        parser.add_argument(name, required=True)
    parser.add_argument("--system", default="/usr/share/mime/packages/freedesktop.org.xml")
    args = parser.parse_args()
    failures = []

    types = {t.get("type"): describe(t) for t in ET.parse(args.xml).getroot().findall("m:mime-type", NS)}
    plain_types = [name for name, t in types.items() if not t["parents"]]
    if len(plain_types) != 1:
        sys.exit(f"{args.xml} defines {len(plain_types)} types that are no sub-class, not one")
    fits_type = plain_types[0]
    ours = types[fits_type]
    compressed = {name: t for name, t in types.items() if name != fits_type}
    served = {fits_type} | ours["aliases"] | set(compressed)
    for name, t in types.items():
        if "image-x-generic" not in t["icon"]:
            failures.append(f"{name} is not shown as an image (generic-icon image-x-generic)")

    plain = {g[2:] for g in ours["globs"] if re.fullmatch(r"\*\.[a-z]+", g) and g != "*.fz"}
    by_compression = {}
    for name, t in sorted(compressed.items()):
        parent = next(iter(t["parents"])) if len(t["parents"]) == 1 else None
        if parent not in COMPRESSIONS:
            failures.append(f"{name} is a sub-class of {sorted(t['parents'])}, not of one compression")
            continue
        if parent in by_compression:
            failures.append(f"{name} and {by_compression[parent]} both compress with {parent}")
        by_compression[parent] = name
        suffix = COMPRESSIONS[parent][0]
        want = {f"*.{ext}{suffix}" for ext in plain}
        if t["globs"] != want:
            failures.append(f"{name}'s names {sorted(t['globs'])}, not {sorted(want)}")
        if any(w <= DEFAULT_WEIGHT for w in t["weights"].values()):
            failures.append(f"{name}'s names are not weighted above *{suffix}: {t['weights']}")
        if t["magic"] or t["aliases"]:
            failures.append(f"{name} has magic or aliases: only its names make it")
        if not t["comment"]:
            failures.append(f"{name} has no comment")
    if set(by_compression) != set(COMPRESSIONS):
        failures.append(f"no FITS type for {sorted(set(COMPRESSIONS) - set(by_compression))}")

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
        for name in compressed:
            if name in by_type:
                failures.append(f"{name} is a type of the system's already")
        for parent, (suffix, _) in COMPRESSIONS.items():
            if parent not in by_type:
                failures.append(f"{args.system} has no type {parent} (by that name, not an alias)")
            elif f"*{suffix}" not in describe(by_type[parent])["globs"]:
                failures.append(f"{parent} does not own *{suffix} in {args.system}")
            elif describe(by_type[parent])["weights"][f"*{suffix}"] != DEFAULT_WEIGHT:
                failures.append(f"*{suffix} has weight {describe(by_type[parent])['weights'][f'*{suffix}']}")
    else:
        print(f"{args.system} is missing: the system's FITS type was not compared")

    mime_types, extensions, signatures = loader_formats(args.query_loaders, args.loader)
    if mime_types != served:
        failures.append(f"the loader serves {sorted(mime_types)}, the types are {sorted(served)}")
    if extensions != plain:
        failures.append(f"the loader's extensions {sorted(extensions)}, the plain names {sorted(plain)}")
    if signatures != {"SIMPLE  ="}:
        failures.append(f"the loader's signatures {sorted(signatures)}: FITS's alone, no compression's")
    reached = {fits_type} | ours["aliases"] | {n for p, n in by_compression.items() if p in PIXBUF_REACHES}
    thumbnailed = thumbnailer_types(args.thumbnailer)
    if thumbnailed != reached:
        failures.append(f"the gdk-pixbuf thumbnailer takes {sorted(thumbnailed)}, gdk-pixbuf reaches {sorted(reached)}")
    by_program = thumbnailer_types(args.program_thumbnailer)
    if by_program != served - reached:
        failures.append(f"the program's thumbnailer takes {sorted(by_program)}, not {sorted(served - reached)}")

    update, gio = shutil.which("update-mime-database"), shutil.which("gio")
    if update and gio and os.path.exists(args.system):
        with open(args.sample, "rb") as f:
            fits = f.read()
        named = [(g, fits_type, lambda data: data) for g in ours["globs"]]
        for parent, name in by_compression.items():
            named += [(g, name, COMPRESSIONS[parent][1]) for g in compressed[name]["globs"]]
        others = [("x" + suffix, pack, parent) for parent, (suffix, pack) in COMPRESSIONS.items()]
        others += [("x.tar.xz", lzma.compress, "application/x-xz-compressed-tar"),
                   ("x.png.gz", gzip.compress, "application/gzip"), ("noname", lambda data: data, fits_type)]
        # Our types in the system's database (a package), and in a database
        # of their own before the system's (an install under another
        # prefix, whose names compete with the system's *.gz).
        for layout, databases in (("one database", [[args.system, args.xml]]),
                                  ("a database beside the system's", [[args.xml], [args.system]])):
            with tempfile.TemporaryDirectory() as work:
                dirs = []
                for i, files in enumerate(databases):
                    dirs.append(os.path.join(work, str(i)))
                    os.makedirs(os.path.join(dirs[-1], "mime", "packages"))
                    for xml in files:
                        shutil.copy(xml, os.path.join(dirs[-1], "mime", "packages"))
                    subprocess.run([update, os.path.join(dirs[-1], "mime")], check=True, capture_output=True)
                env = dict(os.environ, XDG_DATA_DIRS=":".join(dirs), XDG_DATA_HOME=os.path.join(work, "home"))

                def content_type(name, data):
                    path = os.path.join(work, name)
                    with open(path, "wb") as f:
                        f.write(data)
                    info = subprocess.run([gio, "info", "-a", "standard::content-type,standard::icon", path],
                                          capture_output=True, text=True, env=env, check=True).stdout
                    return (re.search(r"content-type: (\S+)", info).group(1),
                            re.search(r"standard::icon: (.*)", info).group(1))

                for glob, want, pack in sorted(named, key=lambda n: n[0]):
                    for spelling in ("x" + glob[1:], ("x" + glob[1:]).upper()):
                        found, icons = content_type(spelling, pack(fits))
                        if found != want or "image-x-generic" not in icons:
                            failures.append(f"{layout}: {spelling} is {found} ({icons}), not {want} shown as an image")
                for name, pack, want in others:
                    found, _ = content_type(name, pack(fits))
                    if found != want:
                        failures.append(f"{layout}: {name} is {found}, not {want}")
    else:
        print("update-mime-database or gio is missing: the database was not built")

    for failure in failures:
        print("FAIL:", failure)
    print(f"FITS types checked: {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
