#!/usr/bin/env python3
"""Writes the control-socket target's seeds (control_socket_fuzz.cpp): a
root client's session with a request of every function (the key, a table
and its reading back, the adapters, an entry query, the one-value
settings), a plain user's, requests the bridge refuses (a bad magic, an
output past the limit), a stream cut inside a request's input, a client
that stops reading, and codes the device does not serve.

    fuzz/control_socket_seeds.py fuzz/corpus/control_socket
"""
import socket
import struct

import seed_corpus

MAGIC = 0x51525956  # "VYRQ"
ADMIN, USER = 0, 1


def code(function, method):
    return 0xDADA << 16 | function << 2 | method


IN, OUT = 1, 2


def request(function, method, data=b"", output=0, magic=MAGIC):
    return struct.pack("<IIII", magic, code(function, method), len(data), output) + data


def table():
    header = struct.pack("<IHHHHII4s6s2s", 32, socket.htons(9000), socket.htons(9001), 0, socket.htons(9003), 2, 32,
                         socket.inet_aton("172.16.0.1"), bytes.fromhex("0200000000aa"), bytes(2))
    rows = b""
    for proto, flags in [(6, 0x1 | 0x10000000), (17, 0x2)]:
        rows += struct.pack("<I4s4sIBBHI", 64, socket.inet_aton("10.2.0.0"), socket.inet_aton("255.255.0.0"), flags,
                            proto, 0, socket.htons(53 if proto == 17 else 0), 1) + socket.inet_aton("10.2.0.1") + bytes(36)
    return header + rows


def one(value):
    return struct.pack("<I", value)


def entry_query():
    # Every record of the adapter at 10.0.0.5, 28-byte records.
    return struct.pack("<I4sIII", 20, socket.inet_aton("10.0.0.5"), 0, 0, 20)


def seeds():
    everything = b"".join([
        request(0x802, OUT, output=4),
        request(0x804, IN, bytes(range(16))),
        request(0x801, IN, table()),
        request(0x801, OUT, output=4096),
        request(0x800, OUT, output=1024),
        request(0x803, OUT, entry_query(), output=256),
        request(0x80D, OUT, entry_query(), output=256),
        request(0x807, IN, one(1)),
        request(0x808, IN, one(0)),
        request(0x809, IN, one(0)),
        request(0x80A, IN, socket.inet_aton("10.2.0.9") + struct.pack("!H", 443) + bytes(2)),
        request(0x80C, IN, bytes.fromhex("020000000001") + bytes(2)),
        request(0x80E, IN, one(1)),
        request(0x80F, IN, one(1)),
        request(0x805, IN),
    ])
    yield "admin_session", bytes([ADMIN]) + everything
    yield "user_session", bytes([USER]) + request(0x802, OUT, output=4) + request(0x804, IN, bytes(16))
    yield "bad_magic", bytes([ADMIN]) + request(0x802, OUT, output=4) + request(0x802, OUT, output=4, magic=0x41525956) + \
        request(0x802, OUT, output=4)
    yield "output_past_limit", bytes([ADMIN]) + request(0x800, OUT, output=(1 << 20) + 1)
    yield "cut_in_input", bytes([ADMIN]) + request(0x802, OUT, output=4) + request(0x801, IN, table())[:60]
    yield "stops_reading", bytes([ADMIN | 1 << 1]) + request(0x802, OUT, output=4) * 3
    yield "not_served", bytes([ADMIN]) + request(0x806, IN) + request(0x80B, OUT, output=16) + \
        request(0x801, 0, output=16) + struct.pack("<IIII", MAGIC, 0x00220000 | 0x800 << 2, 0, 0) + \
        request(0x810, IN) + request(0x804, IN, bytes(15)) + request(0x803, OUT, entry_query(), output=3)


def main():
    seed_corpus.write("control_socket", seeds())


if __name__ == "__main__":
    main()
