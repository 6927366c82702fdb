"""The test scripts' reader of the PAM (P7) files the program writes."""

import numpy as np


def read_pam(path):
    """A P7 file as (samples, maxval, tupltype): samples a height x width x
    depth array of int64, top row first. A header that ends before ENDHDR,
    lacks a field or declares more samples than the file holds is refused."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"P7\n"):
        raise ValueError(f"{path}: not a PAM file (no P7 line)")
    fields, pos = {}, 3
    while True:
        end = data.find(b"\n", pos)
        if end < 0:
            raise ValueError(f"{path}: the PAM header ends after {len(data)} bytes without ENDHDR")
        line = data[pos:end].strip()
        pos = end + 1
        if line == b"ENDHDR":
            break
        if not line or line.startswith(b"#"):
            continue
        key, _, value = line.partition(b" ")
        fields[key.decode("ascii")] = value.strip().decode("ascii")
    for key in ("WIDTH", "HEIGHT", "DEPTH", "MAXVAL"):
        if key not in fields:
            raise ValueError(f"{path}: the PAM header has no {key}")
    w, h, depth, maxval = (int(fields[k]) for k in ("WIDTH", "HEIGHT", "DEPTH", "MAXVAL"))
    dtype = ">u2" if maxval > 255 else "u1"
    count = w * h * depth
    held = (len(data) - pos) // np.dtype(dtype).itemsize
    if held < count:
        raise ValueError(f"{path}: {held} samples for a {w} x {h} x {depth} PAM")
    samples = np.frombuffer(data, dtype=dtype, count=count, offset=pos)
    return samples.reshape(h, w, depth).astype(np.int64), maxval, fields.get("TUPLTYPE", "")
