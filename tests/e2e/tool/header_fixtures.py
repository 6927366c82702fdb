"""Writes the files of the header listing tests into the folder given, and
astropy's reading of every header of every one of them into its
headers.json; with --files PATH..., astropy's reading of those files only;
with --corpus, only the files written card by card (the seeds of the
header fuzz target: header_fixtures.py fuzz/corpus/header --corpus).

headers.json lists each file ("name", relative to the folder unless
absolute) with one entry per HDU: "cards", astropy's
[(c.keyword, c.value, c.comment) for c in hdu.header.cards] as objects with
typed values; for a tile-compressed image also "stored", the table's cards
(disable_image_compression=True); "error" when astropy cannot make the
image's header; "rewritten" with the header as stored when astropy changes
a header as it opens it. A file compressed whole names the file it expands
to ("expands_to"), whose entry holds the cards. "warnings" lists what
astropy warned about.

Values follow the listing's JSON rules: null for an undefined value, a
string of digits for an integer beyond 64 bits, "Infinity" for a real
beyond a double, [re, im] for a complex one. A card whose value astropy
cannot read gets "unparsable": true and what astropy's own fix makes of
it (no value or comment when the fix refuses its own result); a CONTINUE
run that astropy cannot join is given card by card, each as astropy
reads it alone.

The fixtures: a primary header of hand-written cards exercising every
rule of the card reader (each value type, odd spacing, lowercase and
HIERARCH keywords, record-valued cards, commentary and blank cards,
CONTINUE runs with comments, runs astropy cannot join, unreadable values,
control and non-ASCII bytes), extensions of each kind behind it (the
last with an END card that astropy's fast reader does not take); a
multi-extension file written by astropy; tile-compressed images from
CompImageHDU and from fpack, and hand-made tile tables for the image
header's rules; gzip, bzip2 and xz copies of one file.
"""
import bz2
import copy
import gzip
import json
import lzma
import math
import shutil
import subprocess
import sys
import warnings

import numpy as np
from astropy.io import fits
from astropy.io.fits._utils import parse_header
from astropy.io.fits.verify import VerifyError

# ---- astropy's reading -------------------------------------------------------


def value_json(v):
    if isinstance(v, fits.card.Undefined):
        return None
    if isinstance(v, (bool, np.bool_)):
        return bool(v)
    if isinstance(v, (int, np.integer)):
        v = int(v)
        return v if -(2**63) <= v < 2**64 else str(v)
    if isinstance(v, (float, np.floating)):
        v = float(v)
        if math.isnan(v):
            return "NaN"
        if math.isinf(v):
            return "Infinity" if v > 0 else "-Infinity"
        return v
    if isinstance(v, (complex, np.complexfloating)):
        return [value_json(v.real), value_json(v.imag)]
    if isinstance(v, str):
        return v
    raise TypeError(f"unexpected value {v!r}")


def card_json(card):
    try:
        return [{"keyword": card.keyword, "value": value_json(card.value), "comment": card.comment}]
    except VerifyError:
        pass
    fixed = copy.copy(card)
    try:
        fixed.verify("silentfix")
    except VerifyError:
        pass  # a fault it cannot fix (an illegal keyword), told after the value is fixed
    except ValueError:
        # The fix refuses its own result (a control character in the
        # value): astropy has no value to compare.
        return [{"keyword": card.keyword, "unparsable": True}]
    try:
        return [{"keyword": fixed.keyword, "value": value_json(fixed.value), "comment": fixed.comment,
                 "unparsable": True}]
    except VerifyError:
        image = card._image
        if len(image) <= fits.Card.length:
            raise
        return [entry for at in range(0, len(image), fits.Card.length)
                for entry in card_json(fits.Card.fromstring(image[at:at + fits.Card.length]))]


def cards_json(header):
    return [entry for card in header.cards for entry in card_json(card)]


def header_as_stored(path, offset):
    """The header at `offset` as fits.open reads it, before its HDU class
    sees it: its fast reader, or its full reader where that one gives up."""
    with open(path, "rb") as f:
        f.seek(offset)
        try:
            header_str, _ = parse_header(f)
            return fits.Header.fromstring(header_str)
        except Exception:
            f.seek(offset)
            return fits.Header.fromfile(f)


def read(path):
    """astropy's reading of every HDU of the file at `path`."""
    entry = {"hdus": [], "warnings": []}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with fits.open(path) as hdul, fits.open(path, disable_image_compression=True) as tables:
            for hdu, table in zip(hdul, tables):
                item = {"type": type(hdu).__name__}
                if isinstance(hdu, fits.CompImageHDU):
                    item["stored"] = cards_json(table.header)
                    try:
                        item["cards"] = cards_json(hdu.header)
                    except Exception as e:  # astropy cannot make the image's header
                        item["error"] = f"{type(e).__name__}: {e}"
                else:
                    item["cards"] = cards_json(hdu.header)
                    stored = cards_json(header_as_stored(path, hdu._header_offset))
                    if stored != item["cards"]:
                        item["rewritten"] = stored
                entry["hdus"].append(item)
    entry["warnings"] = sorted({str(w.message).splitlines()[0] for w in caught})
    return entry


# ---- Files written card by card -----------------------------------------------


def card(text):
    if isinstance(text, str):
        text = text.encode("latin1")
    assert len(text) <= 80, text
    return text.ljust(80, b" ")


def unit(cards, data=b"", end=b"END"):
    header = b"".join(card(c) for c in cards) + card(end)
    header += b" " * (-len(header) % 2880)
    return header + data + b"\0" * (-len(data) % 2880)


PRIMARY = [
    "SIMPLE  =                    T / conforms to the standard",
    "BITPIX  =                    8",
    "NAXIS   =                    0",
    "EXTEND  =                    T",
    # Strings.
    "STR1    = 'M31     '           / the object",
    "STR2    = 'it''s'",
    "STR3    = ''",
    "STR4    = '   leading blanks'",
    "STR5    = 'trailing    '   / comment with blanks after it   ",
    "STR6    = ''''''",
    "STR7    = 'a' b'",
    "STR8    = 'x' / it's a 'quoted' comment",
    "STR9    = 'slash/inside'/no blank before",
    "STR10   = '' / don' /x",
    "STR11   ='no blank after the indicator'",
    "STR12   =                   'far right'",
    "AMP     = 'ends with &'        / an ampersand with no CONTINUE",
    # Logicals.
    "LOG1    =                    F",
    "LOG2    = T/no blank",
    # Integers of every size.
    "INT1    =                  -42 / negative",
    "INT2    = +007",
    "INT3    = 123456789012345678901234567890 / beyond 64 bits",
    "INT4    = -9223372036854775808",
    "INT5    = 18446744073709551615",
    "INT6    = 18446744073709551616",
    "INT7    = -123456789012345678901234567890",
    "INT8    = -0",
    # Reals.
    "REAL1   =               1.5E3",
    "REAL2   =              2.5D-3",
    "REAL3   = 1.5d3",
    "REAL4   = .5",
    "REAL5   = 5.",
    "REAL6   = - 1.5 E + 2",
    "REAL7   = 1E400",
    "REAL8   = -1E-400",
    "REAL9   = 0.1",
    "REAL10  = 3.14159265358979323846264338327950288419716939937510",
    "REAL11  = 4.9E-324",
    "REAL12  = 0.000000000000000000000000000000000000000000000000000000001E-270",
    # Complex values.
    "CPLX1   = (1, 2.5D1)",
    "CPLX2   = ( -1.5E0 , -2 ) / parts with blanks",
    "CPLX3   = (0.0, -0.0)",
    # Undefined values.
    "UNDEF1  =",
    "UNDEF2  =                      / only a comment",
    # Commentary and blank cards.
    "COMMENT   indented comment text  ",
    "HISTORY history text",
    "        text under a blank keyword",
    "",
    "comment in lowercase",
    "COMMENT = 'not a value'",
    "HISTORY",
    # Keywords astropy reads in its own ways.
    "lowkey  = 5 / a lowercase keyword",
    "A= 5",
    " B= 6",
    "KEY-1_X = 'dashes'",
    "DATE-OBS= '2020-01-01T00:00:00'",
    "NOEQUAL   a card without a value indicator",
    "EQ10     = 5",
    "ENDX    = 'not the end'",
    "end     = 'lowercase end is no end'",
    # HIERARCH.
    "HIERARCH ESO DET CHIP ID = 'CCD-1' / the chip",
    "HIERARCH ESO TEL AIRM START = 1.25",
    "HIERARCH lower case key = T",
    "HIERARCH LONG.KEY.NAME= 42",
    "HIERARCH ESO NOVALUE = / comment only",
    "hierarch a= 6",
    # Record-valued keyword cards.
    "DP1     = 'NAXES: 2'",
    "DP1     = 'AXIS.1: 1' / axis",
    "DP1     = 'AXIS.2: 2.5E0'",
    "DQ1     = 'not a: record'",
    "DQ2     = 'AXIS.1.2: 1'",
    # Values astropy cannot read: its fix is listed.
    "BAD1    = TRUE / not a logical",
    "BAD2    = 1.5 2 / two numbers",
    "BAD3    = 'unclosed / c",
    "BAD4    = (1, 2",
    "hierarch eso a = 5 / cm",
    # Control and non-ASCII bytes.
    b"CTRL    = 5 / a tab\there and a bell\x07",
    b"NONASCII= 'caf\xe9' / caf\xe9",
    b"COMMENT a bell\x07 in a comment",
    # Long strings on CONTINUE cards.
    "LONG1   = 'This is a long string value that goes on and on and on and on and&'",
    "CONTINUE  ' on to the next card, and further, and further still&'",
    "CONTINUE  ' ends here.' / and a comment",
    "LONG2   = 'part one&' / first",
    "CONTINUE  'part two&'    / second   ",
    "CONTINUE  '' / third",
    "LONG3   = 'it''s &'",
    "CONTINUE  'Bob''s'",
    "LONG4   = 'no ampersand'",
    "CONTINUE  'still joined'",
    "LONG5   = '&'",
    "CONTINUE  '&'",
    "CONTINUE  'x' / only the last",
    "HIERARCH ESO LONG = 'hier&'",
    "CONTINUE  'archical' / hierarch comment",
    # CONTINUE runs astropy joins in its own way or cannot join.
    "NUM     = 5",
    "CONTINUE  'after a number'",
    "COMMENT the comment",
    "CONTINUE  'joins the comment'",
    "LONG6   = 'abc&'",
    "CONTINUE",
    "LONG7   = 'abc&'",
    "CONTINUE  TRUE",
]


def cards_file():
    image = np.arange(6, dtype=">i2").tobytes()
    rows = b"".join(np.array([(i, i * 1.5)], dtype=[("n", ">i4"), ("x", ">f8")]).tobytes() for i in range(3))
    ascii_rows = b"  1 2.5  2 3.5"
    return (
        unit(PRIMARY)
        + unit(["XTENSION= 'IMAGE   '           / image extension",
                "BITPIX  =                   16",
                "NAXIS   =                    2",
                "NAXIS1  =                    3",
                "NAXIS2  =                    2",
                "PCOUNT  =                    0",
                "GCOUNT  =                    1",
                "EXTNAME = 'SCI     '",
                "BSCALE  =                  2.0",
                "BZERO   =                32768",
                # astropy ends the header only at END alone on its card.
                "END  x  = 'read as a keyword'",
                "END     = 'an END card with a value'",
                "AFTEREND=                    1"],
               image)
        + unit(["XTENSION= 'BINTABLE'           / binary table extension",
                "BITPIX  =                    8",
                "NAXIS   =                    2",
                "NAXIS1  =                   12",
                "NAXIS2  =                    3",
                "PCOUNT  =                    0",
                "GCOUNT  =                    1",
                "TFIELDS =                    2",
                "TTYPE1  = 'n       '",
                "TFORM1  = 'J       '",
                "TTYPE2  = 'x       '",
                "TFORM2  = 'D       '",
                "TUNIT2  = 'm/s     '",
                "EXTNAME = 'ROWS    '",
                "LONGDESC= 'a description of the table too long to fit in a single card&'",
                "CONTINUE  ', so it goes on.'"],
               rows)
        + unit(["XTENSION= 'TABLE   '           / ASCII table extension",
                "BITPIX  =                    8",
                "NAXIS   =                    2",
                "NAXIS1  =                    7",
                "NAXIS2  =                    2",
                "PCOUNT  =                    0",
                "GCOUNT  =                    1",
                "TFIELDS =                    2",
                "TTYPE1  = 'A       '",
                "TBCOL1  =                    1",
                "TFORM1  = 'I3      '",
                "TTYPE2  = 'B       '",
                "TBCOL2  =                    4",
                "TFORM2  = 'F4.1    '",
                # A byte beyond ASCII: astropy's full reader ends the header
                # at the first card starting with END and a non-keyword
                # character.
                b"AUTHOR  = 'Jos\xe9'",
                "END  early",
                "LOST    = 'after the early END'"],
               ascii_rows)
        # The last unit, its END card with text after it: with no END card
        # of blanks alone, astropy's full reader reads the header and ends
        # it at the first card of END and a non-keyword character.
        + unit(["XTENSION= 'IMAGE   '           / image extension",
                "BITPIX  =                   16",
                "NAXIS   =                    1",
                "NAXIS1  =                    6",
                "PCOUNT  =                    0",
                "GCOUNT  =                    1",
                "EXTNAME = 'TAIL    '",
                "END.    = 'ends the header for astropy'",
                "LOST    = 'after that END'"],
               image, end="END     written by hand"))


# Tile tables written card by card: only their headers are read, so their
# data is a single row of empty descriptors.
TILE_TABLE = [
    "XTENSION= 'BINTABLE'           / binary table extension",
    "BITPIX  =                    8 / 8-bit bytes",
    "NAXIS   =                    2 / 2-dimensional binary table",
    "NAXIS1  =                    8 / width of table in bytes",
    "NAXIS2  =                    1 / number of rows in table",
    "PCOUNT  =                    0 / size of special data area",
    "GCOUNT  =                    1 / one data group",
    "TFIELDS =                    1 / number of fields in each row",
    "TTYPE1  = 'COMPRESSED_DATA'    / label for field 1",
    "TFORM1  = '1PB(0)  '           / data format of field",
    "ZIMAGE  =                    T / extension contains compressed image",
    "ZCMPTYPE= 'RICE_1  '           / compression algorithm",
]


def tile_unit(cards):
    return unit(TILE_TABLE + cards, b"\0" * 8)


EMPTY_PRIMARY = ["SIMPLE  =                    T", "BITPIX  =                    8",
                 "NAXIS   =                    0", "EXTEND  =                    T"]

TILE_CASES = [
    # A 1-D image: the table's NAXIS2 goes; ZTENSION gives XTENSION its
    # comment; ZPCOUNT and ZGCOUNT give PCOUNT and GCOUNT theirs.
    ["ZTENSION= 'IMAGE   '           / the image extension",
     "ZBITPIX =                   16 / data type of original image",
     "ZNAXIS  =                    1 / dimension of original image",
     "ZNAXIS1 =                  100 / length of axis 1",
     "ZPCOUNT =                    0 / parameters",
     "ZGCOUNT =                    1 / groups",
     "ZTILE1  =                  100",
     "OBJECT  = 'NGC 1'"],
    # A cube: NAXIS3 is inserted after NAXIS2; EXTEND, BLOCKED,
    # CHECKSUM and DATASUM come from their Z cards, placed before
    # the commentary at the end; blank cards as many as the table has.
    ["ZSIMPLE =                    T / primary image",
     "ZBITPIX =                  -32",
     "ZNAXIS  =                    3",
     "ZNAXIS1 =                   10",
     "ZNAXIS2 =                   20",
     "ZNAXIS3 =                    3",
     "ZEXTEND =                    T / extensions may follow",
     "ZBLOCKED=                    T",
     "ZHECKSUM= 'aaaaaaaaaaaaaaaa'   / checksum of the image",
     "ZDATASUM= '12345   '           / datasum of the image",
     "ZDITHER0=                    7 / astropy keeps it",
     "ZQUANTIZ= 'SUBTRACTIVE_DITHER_1'",
     "ZTILE1  =                   10",
     "ZTILE2  =                    1",
     "ZTILE3  =                    1",
     "ZNAME1  = 'BLOCKSIZE'",
     "ZVAL1   =                   32",
     "ZSCALE  =                  1.0 / not reserved",
     "ZTILE   = 'not indexed'",
     "TTYPE0  = 'not a column'",
     "EXPTIME =                 30.0",
     "COMMENT a comment at the end",
     "HISTORY a history at the end",
     "", ""],
    # EXTNAME twice, once the default name: the default goes. No
    # ZTENSION: XTENSION keeps the table's comment.
    ["ZBITPIX =                    8",
     "ZNAXIS  =                    2",
     "ZNAXIS1 =                    5",
     "ZNAXIS2 =                    4",
     "EXTNAME = 'COMPRESSED_IMAGE'",
     "EXTNAME = 'SCI     '",
     "NAXIS3  =                    9 / a stray axis"],
    # Only the default EXTNAME: the image has none.
    ["ZBITPIX =                   32",
     "ZNAXIS  =                    2",
     "ZNAXIS1 =                    5",
     "ZNAXIS2 =                    4",
     "EXTNAME = 'COMPRESSED_IMAGE'",
     "", "", ""],
    # Blank cards that the table's last cards hide: the image's
    # header ends with them, less one for each card moved or inserted
    # before them.
    ["ZBITPIX =                   16",
     "ZNAXIS  =                    2",
     "ZNAXIS1 =                    5",
     "ZNAXIS2 =                    4",
     "OBJECT  = 'blanks'",
     "", "", "", "", "",
     "ZTILE1  =                    5",
     "ZTILE2  =                    4"],
    # No ZNAXIS: astropy cannot make the image's header.
    ["ZBITPIX =                   16",
     "ZNAXIS1 =                    5"],
    # A stray axis card twice: astropy deletes it once, fails the second
    # time, and makes no image header.
    ["ZBITPIX =                   16",
     "ZNAXIS  =                    1",
     "ZNAXIS1 =                    5",
     "NAXIS3  =                    1",
     "NAXIS3  =                    2"],
]


def tile_tables_file():
    return unit(EMPTY_PRIMARY) + b"".join(tile_unit(cards) for cards in TILE_CASES)


def astropy_files(out):
    rng = np.random.default_rng(20261226)
    header = fits.Header()
    header["OBJECT"] = ("M 31", "the object")
    header["DATE-OBS"] = "2024-10-01T21:03:17.5"
    header["EXPTIME"] = (300.0, "[s] exposure time")
    header["FILTER"] = "V"
    header["INSTRUME"] = ("CAMERA", "the instrument")
    header["OBSERVER"] = "A long name of observers, " * 6
    header["NOTES"] = ("a long value " * 8, "and a long comment, which astropy continues on CONTINUE cards " * 2)
    header["HIERARCH ESO OBS PROG ID"] = "60.A-9252(A)"
    header["HIERARCH ESO DET WIN1 UIT1"] = (1.5, "user integration time")
    header.add_comment("A comment long enough to be split by astropy into more than one comment card, "
                       "since a card holds 72 characters of it.")
    header.add_history("reduced")
    header.append()
    image = rng.integers(0, 1000, (20, 30)).astype(np.int16)
    primary = fits.PrimaryHDU(image, header=header)
    sci = fits.ImageHDU(image.astype(np.float32), header=fits.Header([("BUNIT", "adu")]), name="SCI")
    err = fits.ImageHDU(np.ones((20, 30), np.float32), name="ERR")
    err.header["LONGCOM"] = (1, "a comment so long that astropy has to cut it short when it writes the card out")
    table = fits.BinTableHDU.from_columns(
        [fits.Column("id", "J", array=np.arange(4)), fits.Column("flux", "E", unit="Jy", array=np.ones(4)),
         fits.Column("name", "8A", array=["a", "b", "c", "d"])], name="CATALOG")
    ascii_table = fits.TableHDU.from_columns(
        [fits.Column("n", "I4", array=np.arange(3)), fits.Column("v", "F8.2", array=np.ones(3))], name="ASCII")
    fits.HDUList([primary, sci, err, table, ascii_table]).writeto(f"{out}/mef.fits", overwrite=True)

    data16 = rng.integers(-1000, 30000, (41, 67)).astype(np.int16)
    floats = rng.normal(100.0, 10.0, (32, 48)).astype(np.float32)
    with_cards = fits.Header()
    with_cards["OBJECT"] = "Crab"
    with_cards["EXPTIME"] = (30.5, "s")
    with_cards["LONGSTR"] = "a string value long enough to need CONTINUE cards in the compressed header " * 2
    with_cards.add_comment("compressed with its cards")
    with_cards.add_history("history too")
    with_cards.append()
    with_cards.append()
    fits.HDUList([
        fits.PrimaryHDU(),
        fits.CompImageHDU(data16, header=with_cards, compression_type="RICE_1", name="SCI"),
        fits.CompImageHDU(floats, compression_type="RICE_1", quantize_method=1, dither_seed=5),
        fits.CompImageHDU(rng.integers(0, 255, 300).astype(np.uint8), compression_type="GZIP_2"),
        fits.CompImageHDU(data16, compression_type="HCOMPRESS_1", name="HC"),
    ]).writeto(f"{out}/compimage.fits", overwrite=True, checksum=True)

    # fpack: from a primary image (ZSIMPLE) and from image extensions
    # (ZTENSION), with blank cards and a long string in the header.
    primary16 = fits.PrimaryHDU(data16, header=with_cards)
    primary16.writeto(f"{out}/plain.fits", overwrite=True)
    fits.HDUList([fits.PrimaryHDU(header=fits.Header([("TELESCOP", "T1")])),
                  fits.ImageHDU(data16, header=with_cards, name="SCI"),
                  fits.ImageHDU(data16 // 2, name="VAR")]).writeto(f"{out}/plainmef.fits", overwrite=True)


def write_card_files(out):
    with open(f"{out}/cards.fits", "wb") as f:
        f.write(cards_file())
    with open(f"{out}/tiletables.fits", "wb") as f:
        f.write(tile_tables_file())


def main():
    out = sys.argv[1]
    if sys.argv[2:3] == ["--files"]:
        files = [dict(name=path, **read(path)) for path in sys.argv[3:]]
        json.dump({"files": files}, open(f"{out}/headers.json", "w"), indent=1)
        return
    if sys.argv[2:3] == ["--corpus"]:
        # The seeds of the header fuzz target (fuzz/corpus/header): the
        # files, and their richest headers alone.
        write_card_files(out)
        with open(f"{out}/primary.fits", "wb") as f:
            f.write(unit(PRIMARY))
        with open(f"{out}/tiletable.fits", "wb") as f:
            f.write(unit(EMPTY_PRIMARY) + tile_unit(TILE_CASES[1]))
        return
    write_card_files(out)
    with warnings.catch_warnings():
        # The ERR extension's comment is cut short on purpose.
        warnings.simplefilter("ignore")
        astropy_files(out)
    names = ["cards.fits", "tiletables.fits", "mef.fits", "compimage.fits"]
    if shutil.which("fpack"):
        for name in ("plain.fits", "plainmef.fits"):
            packed = name.replace(".fits", ".fz.fits")
            subprocess.run(["fpack", "-O", f"{out}/{packed}", f"{out}/{name}"], check=True)
            names.append(packed)
    files = [dict(name=name, **read(f"{out}/{name}")) for name in names]
    raw = open(f"{out}/mef.fits", "rb").read()
    for suffix, compress in ((".gz", gzip.compress), (".bz2", bz2.compress), (".xz", lzma.compress)):
        with open(f"{out}/mef.fits{suffix}", "wb") as f:
            f.write(compress(raw))
        files.append({"name": f"mef.fits{suffix}", "expands_to": "mef.fits"})
    json.dump({"files": files}, open(f"{out}/headers.json", "w"), indent=1)


main()
