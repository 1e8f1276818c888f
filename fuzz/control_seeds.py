#!/usr/bin/env python3
"""Writes the control target's seeds (the layout is described at the top of
control_fuzz.cpp): every request with a sound input, a filter table set and
read back, the entry queries against the full table, and the refusals:
unknown functions, the wrong method or device type, a missing output buffer,
inputs cut short.

    fuzz/control_seeds.py fuzz/corpus/control
"""
import struct

import seed_corpus

IN, OUT = 1, 2
RAW, TABLE, QUERY = 0, 1, 2


def request(function, method, inp=b"", out=0, shape=RAW, access=0, device_ok=True):
    f = (function - 0x800) | (0 if device_ok else 0x80)
    m = method | access << 2 | shape << 4
    return struct.pack("<BBHH", f, m, out, len(inp)) + inp


def row(subnet, bits, flags, proto, port):
    mask = (0xFFFFFFFF << (32 - bits)) & 0xFFFFFFFF
    return struct.pack("<I4s4sIBB2sI", 64, bytes(subnet), struct.pack("!I", mask), flags, proto, 0,
                       struct.pack("!H", port), 0) + bytes(40)


def query(method, handles=(), record=28):
    head = struct.pack("<IIIII", 20, 0, method, len(handles), 20)
    body = b""
    for handle in handles:
        field = struct.pack("!H", handle)
        if method == 2:
            body += struct.pack("<II", record, 0) + bytes(12) + field + bytes(6)
        else:
            body += struct.pack("<II", record, 0) + bytes(14) + field + bytes(4)
    return head + body


def u32(value):
    return struct.pack("<I", value)


def seeds():
    rows = row([10, 2, 0, 0], 16, 0x1, 6, 0) + row([10, 3, 0, 0], 16, 0x2, 17, 53)
    yield "tables", bytes([0]) + request(0x801, IN, rows, shape=TABLE) + request(0x801, OUT, out=4096) + \
        request(0x801, OUT, out=16) + request(0x801, IN, rows[:40], shape=TABLE) + \
        request(0x801, IN, row([10, 2, 0, 0], 16, 0x20000001, 6, 0), shape=TABLE)
    yield "queries", bytes([1]) + request(0x803, OUT, query(0), out=0x7FFF, shape=QUERY) + \
        request(0x80D, OUT, query(0), out=4096, shape=QUERY) + \
        request(0x803, OUT, query(1, [8192, 8200, 9000]), out=200, shape=QUERY) + \
        request(0x80D, OUT, query(2, [8193, 12000], 40), out=100, shape=QUERY) + \
        request(0x803, OUT, query(1, [8192]), out=20, shape=QUERY)
    yield "settings", bytes([0]) + request(0x800, OUT, out=1024) + request(0x802, OUT, out=4) + \
        request(0x804, IN, b"0123456789abcdef") + request(0x805, IN) + request(0x807, IN, u32(1)) + \
        request(0x808, IN, u32(0)) + request(0x809, IN, u32(0)) + request(0x80A, IN, bytes([10, 9, 9, 9, 0x23, 0x28, 0, 0])) + \
        request(0x80C, IN, bytes(6)) + request(0x80E, IN, u32(1)) + request(0x80F, IN, u32(1))
    yield "refused", bytes([0]) + request(0x806, IN) + request(0x80B, IN) + request(0x810, IN) + \
        request(0x800, 0, out=64) + request(0x800, IN, out=64) + request(0x804, OUT, out=16) + \
        request(0x800, OUT, out=64, device_ok=False) + request(0x800, OUT, out=64, access=3) + \
        request(0x802, OUT) + request(0x803, OUT, query(0)) + request(0x804, IN, b"short") + \
        request(0x808, IN, b"\1") + request(0x809, IN) + request(0x80A, IN, b"\1\2") + request(0x80C, IN, b"\1")


def main():
    seed_corpus.write("control", seeds())


if __name__ == "__main__":
    main()
