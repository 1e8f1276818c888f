#!/usr/bin/env python3
"""Writes the capture target's seeds (pcap_fuzz.cpp): the same traffic in
each form libpcap reads, pcap in microseconds and nanoseconds in either byte
order and pcapng with its options, and the forms it must refuse or stop
inside: another link type, a file cut short, a block with a wrong length.
The traffic is a TCP connection to a tunnelled server and the agent's
release of it, a DNS query, an echo, a fragmented datagram and an ARP
request, with gaps between the stamps so that ageing runs.

    fuzz/capture_seeds.py fuzz/corpus/pcap
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frame_seeds import (ADAPTER_IP, ADAPTER_MAC, AGENT_IP, AGENT_MAC, GATEWAY_MAC, CONTROL_PORT,  # noqa: E402
                         arp_request, checksum, control, ether, icmp_echo, ipv4, udp)
import seed_corpus  # noqa: E402

SERVER = bytes([10, 2, 3, 4])


def tcp(src, dst, sport, dport, seq, ack, flags, payload=b""):
    segment = struct.pack("!HHIIBBHHH", sport, dport, seq, ack, 5 << 4, flags, 65535, 0, 0) + payload
    pseudo = sum(struct.unpack("!4H", src + dst)) + 6 + len(segment)
    return segment[:16] + struct.pack("!H", checksum(segment, pseudo)) + segment[18:]


def traffic():
    """(seconds, frame) pairs."""
    syn = ether(GATEWAY_MAC, ADAPTER_MAC, 0x0800,
                ipv4(ADAPTER_IP, SERVER, 6, tcp(ADAPTER_IP, SERVER, 40000, 80, 1000, 0, 0x02), ident=1))
    # The agent's answer to the announcement of handle 8192: port matched.
    matched = control(2, 0, SERVER)
    data = ether(GATEWAY_MAC, ADAPTER_MAC, 0x0800,
                 ipv4(ADAPTER_IP, SERVER, 6, tcp(ADAPTER_IP, SERVER, 40000, 80, 1001, 5001, 0x18, b"GET / HTTP/1.0\r\n\r\n"),
                      ident=2))
    query = bytes.fromhex("123401000001000000000000037777770376706e04746573740000010001")
    dns = ether(GATEWAY_MAC, ADAPTER_MAC, 0x0800,
                ipv4(ADAPTER_IP, SERVER, 17, udp(ADAPTER_IP, SERVER, 5353, 53, query), ident=3))
    echo = ether(GATEWAY_MAC, ADAPTER_MAC, 0x0800, ipv4(ADAPTER_IP, SERVER, 1, icmp_echo(8, 9, 1, b"ping" * 8), ident=4))
    datagram = udp(ADAPTER_IP, SERVER, 6000, 6001, bytes(range(40)))
    first = ether(GATEWAY_MAC, ADAPTER_MAC, 0x0800, ipv4(ADAPTER_IP, SERVER, 17, datagram[:24], ident=5, mf=True))
    second = ether(GATEWAY_MAC, ADAPTER_MAC, 0x0800, ipv4(ADAPTER_IP, SERVER, 17, datagram[24:], ident=5, offset=24))
    arp = arp_request(ADAPTER_IP, bytes([10, 0, 0, 77]))
    return [(0.0, syn), (0.001, matched), (0.002, data), (1.5, dns), (1.6, echo), (2.0, second), (2.1, first),
            (5.0, arp), (12.0, syn)]


def pcap(frames, nano=False, big=False, link=1):
    order = ">" if big else "<"
    magic = 0xA1B23C4D if nano else 0xA1B2C3D4
    out = struct.pack(order + "IHHiIII", magic, 2, 4, 0, 0, 262144, link)
    for seconds, frame in frames:
        whole = int(seconds)
        fraction = round((seconds - whole) * (1e9 if nano else 1e6))
        out += struct.pack(order + "IIII", 1798000000 + whole, fraction, len(frame), len(frame)) + frame
    return out


def block(kind, body):
    body += bytes(-len(body) % 4)
    return struct.pack("<II", kind, 12 + len(body)) + body + struct.pack("<I", 12 + len(body))


def option(code, value):
    return struct.pack("<HH", code, len(value)) + value + bytes(-len(value) % 4)


def pcapng(frames, resolution=None, link=1):
    shb = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1) + option(4, b"seeds") + option(0, b""))
    options = option(2, b"eth0")
    if resolution is not None:
        options += option(9, bytes([resolution]))
    idb = block(1, struct.pack("<HHI", link, 0, 262144) + options + option(0, b""))
    out = shb + idb
    units = 10 ** (resolution if resolution is not None else 6)
    for i, (seconds, frame) in enumerate(frames):
        stamp = (1798000000 + 0) * units + round(seconds * units)
        body = struct.pack("<IIIII", 0, stamp >> 32, stamp & 0xFFFFFFFF, len(frame), len(frame)) + frame
        body += bytes(-len(frame) % 4)
        body += option(2, struct.pack("<I", 2)) + option(1, b"frame %d" % i) + option(0, b"")
        out += block(6, body)
    # A simple packet block, which has no stamp.
    out += block(3, struct.pack("<I", len(frames[0][1])) + frames[0][1])
    return out


def seeds():
    frames = traffic()
    yield "pcap_micro", pcap(frames)
    yield "pcap_nano_big_endian", pcap(frames, nano=True, big=True)
    yield "pcapng", pcapng(frames)
    yield "pcapng_nanoseconds", pcapng(frames, resolution=9)
    yield "pcap_not_ethernet", pcap(frames[:2], link=101)
    yield "pcap_cut_short", pcap(frames)[:-7]
    broken = bytearray(pcapng(frames[:3]))
    broken[-4] ^= 0x40  # the last block's closing length
    yield "pcapng_bad_length", bytes(broken)


def main():
    seed_corpus.write("pcap", seeds())


if __name__ == "__main__":
    main()
