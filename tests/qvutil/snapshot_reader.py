#!/usr/bin/env python3
"""Reads the snapshot files that snapshot_writer makes, knowing only the file format."""
import os
import shutil
import struct
import subprocess
import sys

MAGIC = 0xCABE6DFE


def round8(v):
    return (v + 7) & ~7


def pattern(section_type, size):
    return bytes((section_type * 31 + k) & 0xFF for k in range(size))


def check(path, expected):
    """expected: list of (type, size, name) in table order."""
    data = open(path, "rb").read()
    assert len(data) >= 24, "short header"
    order = ">" if data[0] == 0xCA else "<"
    assert order == "<", "this machine writes little-endian files"
    magic, ident, time, size, n, reserved = struct.unpack_from(order + "6I", data, 0)
    assert magic == MAGIC, hex(magic)
    assert ident == 2 and time == 0, (ident, time)
    assert n == len(expected) and reserved == n, (n, reserved)
    assert size == sum(s for _, s, _ in expected), (size, expected)
    first = round8(60 + 36 * n)
    # The table is followed by room for one more entry, left zero.
    assert data[24 + 36 * n:first] == bytes(first - 24 - 36 * n), "room after the table"
    want = first
    for i, (stype, ssize, sname) in enumerate(expected):
        raw = data[24 + 36 * i:24 + 36 * (i + 1)]
        assert len(raw) == 36
        endian, = struct.unpack_from("<I", raw, 0)
        assert endian != 0, "the entry must say little-endian"
        etype, version, offset, esize = struct.unpack_from("<4I", raw, 4)
        name = raw[20:32]
        reserved_word, = struct.unpack_from("<I", raw, 32)
        assert (etype, version, esize, reserved_word) == (stype, 1, ssize, 0), (i, raw)
        assert name == sname.encode().ljust(12, b"\0")[:12], name
        assert offset == want and offset % 8 == 0, (i, offset, want)
        section = data[offset:offset + esize]
        assert section == pattern(stype, esize), (i, "section bytes")
        pad = data[offset + esize:offset + round8(esize)]
        assert pad == bytes(len(pad)), (i, "padding")
        want = offset + round8(esize)
    assert len(data) == want, (len(data), want)


PERF = [(1, 13, "SymbolTable"), (3, 88, "CCT Node"), (2, 21, "Line Info"), (4, 10, "Viewer Info")]
COV = [(1, 8, "SymbolTable"), (15, 5, "Method Data"), (2, 16, "Line Info"), (4, 0, "Viewer Info")]
HEAP = list(zip(
    [1, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 4, 16],
    [37, 40, 12, 8, 4, 0, 20, 44, 16, 24, 9, 0, 100],
    ["SymbolTable", "ObjectTable", "InstanceSeq", "ReferencSeq", "RefererSeq", "StackTrace",
     "FrameSeq", "InfoTable", "FrameTable", "FieldTable", "FieldSymbol", "Viewer Info",
     "HeapCheckPt"]))


def main():
    writer, out = sys.argv[1], sys.argv[2]
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    paths = subprocess.run([writer, out], check=True, capture_output=True,
                           text=True).stdout.split()
    names = [os.path.basename(p) for p in paths]
    assert names == ["perf_1.qvp", "cov_1.qvc", "heap_1.qvh"], names
    for path, expected in zip(paths, [PERF, COV, HEAP]):
        check(path, expected)
    # The four-section file's first section lies at 208, the thirteen-section one's at 528.
    assert struct.unpack_from("<I", open(paths[0], "rb").read(), 24 + 12)[0] == 208
    assert struct.unpack_from("<I", open(paths[2], "rb").read(), 24 + 12)[0] == 528
    print("read back:", ", ".join(names))


if __name__ == "__main__":
    main()
