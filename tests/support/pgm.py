"""The test scripts' reader of the binary PGM files the program writes."""

import numpy as np


def read_pgm(path):
    """A P5 file as a height x width array of int64, top row first."""
    with open(path, "rb") as f:
        data = f.read()
    fields, pos = [], 0
    # A short file ends the header early: refused, never read past its end.
    while len(fields) < 4:
        while pos < len(data) and data[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while pos < len(data) and not data[pos:pos + 1].isspace():
            pos += 1
        if pos == len(data):
            raise ValueError(f"{path}: the PGM header ends after {len(data)} bytes")
        fields.append(data[start:pos])
    assert fields[0] == b"P5", fields
    w, h, maxval = int(fields[1]), int(fields[2]), int(fields[3])
    dtype = ">u2" if maxval > 255 else "u1"
    samples = np.frombuffer(data[pos + 1:], dtype=dtype)
    if samples.size < w * h:
        raise ValueError(f"{path}: {samples.size} samples for a {w} x {h} PGM")
    return samples[:w * h].reshape(h, w).astype(np.int64)
