#!/usr/bin/env python3
"""Writes the agent target's seeds (the layout is described at the top of
agent_fuzz.cpp): held connections released, reset, given an alternate port
and a TOS byte; records and SIC records the agent creates; probe answers of
each kind; messages with a wrong key, of unknown types, cut short or too
long; a wrapped echo reply; and the lot again with every debug bit on.

    fuzz/agent_seeds.py fuzz/corpus/agent
"""
import struct

import seed_corpus

MATCHED, RESET, ADD_PORT, PROBE, ALT, SIC, HEARTBEAT, QOS, NOP, NEW, REMOVED = range(11)
TCP, UDP, ICMP = 0, 1, 2
ADAPTER = 1


def tunnelled(host):
    return host << 2


def syn(port, host):
    return bytes([0, port, host])


def datagram(port, host):
    return bytes([1, port, host])


def arp(host):
    return bytes([2, host])


def message(kind, protocol=TCP, extra=0, a=tunnelled(4), b=ADAPTER, handle=0, dst=0, src=0, alt=0,
            optlen=0, length=0, key=0):
    return bytes([3, key, kind, protocol, extra, a, b, handle, dst]) + struct.pack("<HHBB", src, alt, optlen, length)


def clock(eighths):
    return bytes([5, eighths])


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def tunnel(inner):
    body = bytes([0, 0, 1, 0, 0, 0, 0, 0]) + inner
    return bytes([4, len(body)]) + body


def echo_reply():
    icmp = struct.pack("!BBHHH", 0, 0, 0, 7, 1) + b"abcdefgh" * 4
    icmp = icmp[:2] + struct.pack("!H", checksum(icmp)) + icmp[4:]
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(icmp), 4, 0, 64, 1, 0, bytes([10, 2, 3, 4]),
                         bytes([10, 0, 0, 5]))
    return header[:10] + struct.pack("!H", checksum(header)) + header[12:] + icmp


def seeds():
    yield "matched", bytes([0]) + syn(1, 4) + syn(1, 4) + message(MATCHED, extra=0x40, optlen=8)
    yield "reset", bytes([0]) + syn(2, 4) + message(RESET) + syn(3, 4) + message(MATCHED) + message(RESET) + \
        message(RESET, protocol=UDP)
    yield "alt_qos", bytes([0]) + datagram(1, 5) + message(ALT, protocol=UDP, a=tunnelled(5), dst=1, alt=0x3523) + \
        message(QOS, protocol=UDP, a=tunnelled(5), dst=1, extra=0x10) + datagram(1, 5)
    yield "agent_records", bytes([0]) + message(ADD_PORT, a=tunnelled(6), handle=9) + \
        message(ADD_PORT, a=tunnelled(6), handle=9) + message(SIC, src=46800) + message(SIC, src=46800) + \
        message(RESET, src=46800, handle=200) + clock(255) + clock(255)
    answers = [arp(host) + message(PROBE, extra=extra, b=tunnelled(host), protocol=3)
               for host, extra in [(7, 0x12), (8, 0x22), (9, 0x02), (10, 0x10), (11, 0x32)]]
    yield "probe_answers", bytes([0]) + b"".join(answers[:3])
    yield "probe_refused", bytes([0]) + b"".join(answers[3:]) + arp(12) + clock(24) + \
        message(PROBE, extra=0x12, b=tunnelled(12))
    yield "wrong_key", bytes([0x02]) + syn(4, 4) + message(MATCHED, key=1) + message(MATCHED, key=0x25) + \
        message(HEARTBEAT) + message(NOP) + clock(255) + syn(4, 4)
    yield "bad_messages", bytes([0]) + syn(4, 4) + message(NEW) + message(REMOVED) + message(11 + 1) + \
        message(MATCHED, length=40) + message(MATCHED, length=120)
    yield "tunnel", bytes([0]) + tunnel(echo_reply()) + tunnel(b"") + bytes([4, 3, 0, 0, 1])
    yield "traced", bytes([0xF0]) + syn(1, 4) + message(MATCHED, extra=0x40, optlen=12) + arp(7) + \
        message(PROBE, extra=0x12, b=tunnelled(7)) + tunnel(echo_reply()) + message(RESET, key=3)


def main():
    seed_corpus.write("agent", seeds())


if __name__ == "__main__":
    main()
