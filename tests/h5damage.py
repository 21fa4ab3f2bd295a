"""Structure-aware damage to HDF5 files: find a dataset's header messages, change one
field, and re-seal the checksums so that the damage reaches the reader's later checks.

Used by the damaged-file tests and by the structured fuzzer (tests/fuzz/structured_fuzz.py).
Only 8-byte offsets and lengths (what netCDF-4 and h5py write) are handled.
"""
import struct


def lookup3(data, init=0):
    """Jenkins' hashlittle, as HDF5 computes its metadata checksums."""
    m = 0xFFFFFFFF

    def rot(x, k):
        return ((x << k) | (x >> (32 - k))) & m

    n = len(data)
    a = b = c = (0xDEADBEEF + n + init) & m
    i = 0
    while n > 12:
        a = (a + int.from_bytes(data[i:i + 4], "little")) & m
        b = (b + int.from_bytes(data[i + 4:i + 8], "little")) & m
        c = (c + int.from_bytes(data[i + 8:i + 12], "little")) & m
        a = (a - c) & m; a ^= rot(c, 4); c = (c + b) & m
        b = (b - a) & m; b ^= rot(a, 6); a = (a + c) & m
        c = (c - b) & m; c ^= rot(b, 8); b = (b + a) & m
        a = (a - c) & m; a ^= rot(c, 16); c = (c + b) & m
        b = (b - a) & m; b ^= rot(a, 19); a = (a + c) & m
        c = (c - b) & m; c ^= rot(b, 4); b = (b + a) & m
        n -= 12
        i += 12
    if n == 0:
        return c
    tail = bytes(data[i:i + n]) + b"\0" * (12 - n)
    a = (a + int.from_bytes(tail[0:4], "little")) & m
    b = (b + int.from_bytes(tail[4:8], "little")) & m
    c = (c + int.from_bytes(tail[8:12], "little")) & m
    c ^= b; c = (c - rot(b, 14)) & m
    a ^= c; a = (a - rot(c, 11)) & m
    b ^= a; b = (b - rot(a, 25)) & m
    c ^= b; c = (c - rot(b, 16)) & m
    a ^= c; a = (a - rot(c, 4)) & m
    b ^= a; b = (b - rot(a, 14)) & m
    c ^= b; c = (c - rot(b, 24)) & m
    return c


def seal(buf, start, length):
    """Rewrites the checksum stored after buf[start:start+length]."""
    buf[start + length:start + length + 4] = struct.pack("<I", lookup3(bytes(buf[start:start + length])))


def object_address(path, name):
    import h5py
    with h5py.File(path, "r") as f:
        return h5py.h5o.get_info(f[name].id).addr


def ohdr_extent(buf, addr):
    """(start of messages, length of chunk 0) of a version 2 object header."""
    assert buf[addr:addr + 4] == b"OHDR", "not a version 2 object header"
    flags = buf[addr + 5]
    pos = addr + 6 + (16 if flags & 0x20 else 0) + (4 if flags & 0x10 else 0)
    w = 1 << (flags & 3)
    return pos + w, int.from_bytes(buf[pos:pos + w], "little"), (6 if flags & 0x04 else 4)


def seal_ohdr(buf, addr):
    if buf[addr:addr + 4] != b"OHDR":
        return  # version 1 headers carry no checksum
    start, n, _ = ohdr_extent(buf, addr)
    seal(buf, addr, start - addr + n)


def messages(buf, addr):
    """(type, data offset, size) of the messages in the first block of an object header."""
    if buf[addr:addr + 4] != b"OHDR":
        assert buf[addr] == 1, "unknown object header version"
        n = int.from_bytes(buf[addr + 8:addr + 12], "little")
        out, pos = [], addr + 16
        while pos + 8 <= addr + 16 + n:
            mtype, size = int.from_bytes(buf[pos:pos + 2], "little"), int.from_bytes(buf[pos + 2:pos + 4], "little")
            out.append((mtype, pos + 8, size))
            pos += 8 + size
        return out
    start, n, h = ohdr_extent(buf, addr)
    out, pos = [], start
    while pos + h <= start + n:
        mtype, size = buf[pos], int.from_bytes(buf[pos + 1:pos + 3], "little")
        out.append((mtype, pos + h, size))
        pos += h + size
    return out


def message(buf, addr, mtype):
    for t, off, size in messages(buf, addr):
        if t == mtype:
            return off, size
    raise KeyError("message type %d not in chunk 0 of the header at %#x" % (mtype, addr))


DATASPACE, LAYOUT = 0x01, 0x08


def set_dim(buf, addr, axis, value, maxdim=True):
    """Changes one current (and, unless unlimited, maximum) dimension of a dataspace."""
    off, _ = message(buf, addr, DATASPACE)
    version, rank, flags = buf[off], buf[off + 1], buf[off + 2]
    dims = off + (8 if version == 1 else 4)
    buf[dims + 8 * axis:dims + 8 * axis + 8] = struct.pack("<Q", value)
    if maxdim and flags & 1:
        m = dims + 8 * rank + 8 * axis
        if buf[m:m + 8] != b"\xff" * 8:
            buf[m:m + 8] = struct.pack("<Q", value)
    seal_ohdr(buf, addr)


def set_chunk_dim(buf, addr, axis, value):
    """Changes one chunk dimension of a chunked layout message (versions 3 and 4)."""
    off, _ = message(buf, addr, LAYOUT)
    version, cls = buf[off], buf[off + 1]
    assert cls == 2, "not a chunked layout"
    if version == 3:
        base = off + 3 + 8
        buf[base + 4 * axis:base + 4 * axis + 4] = struct.pack("<I", value)
    else:
        ndims, enc = buf[off + 3], buf[off + 4]
        assert enc >= 4, "chunk dimensions encoded in %d bytes" % enc
        base = off + 5
        buf[base + enc * axis:base + enc * axis + enc] = value.to_bytes(enc, "little")
        del ndims
    seal_ohdr(buf, addr)


def layout_address(buf, addr):
    """The chunk index (or contiguous data) address of a dataset's layout message."""
    off, _ = message(buf, addr, LAYOUT)
    version, cls = buf[off], buf[off + 1]
    if version == 3:
        if cls == 1:
            return int.from_bytes(buf[off + 2:off + 10], "little")
        return int.from_bytes(buf[off + 3:off + 11], "little")
    if cls == 1:
        return int.from_bytes(buf[off + 2:off + 10], "little")
    ndims, enc = buf[off + 3], buf[off + 4]
    pos = off + 5 + ndims * enc
    index = buf[pos]
    pos += 1
    extra = {1: 0, 2: 0, 3: 1, 4: 5, 5: 6}.get(index, 0)
    if index == 1 and buf[off + 2] & 2:
        extra = 12
    return int.from_bytes(buf[pos + extra:pos + extra + 8], "little")
