#!/usr/bin/env python3
"""Writes the frame fuzz target's seeds of several frames each (the layout is
described at the top of frame_fuzz.cpp): a UDP query and the proxy's answer,
a fragmented datagram, an ICMP echo and the agent's reply, an ARP request
and the agent's answers to its probe.

    fuzz/frame_seeds.py fuzz/corpus/frames
"""
import struct

import seed_corpus

ADAPTER_MAC = bytes.fromhex("020000000001")
GATEWAY_MAC = bytes.fromhex("0200000000fe")
AGENT_MAC = bytes.fromhex("0200000000aa")
ADAPTER_IP = bytes([10, 0, 0, 5])
AGENT_IP = bytes([172, 16, 0, 1])
FILTER_PORT, CONTROL_PORT, TUNNEL_PORT = 9000, 9001, 9003


def checksum(data, start=0):
    if len(data) % 2:
        data += b"\0"
    total = start + sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ipv4(src, dst, proto, payload, ident=0, mf=False, offset=0):
    fragment = (0x2000 if mf else 0) | offset // 8
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, fragment, 64, proto, 0, src, dst)
    return header[:10] + struct.pack("!H", checksum(header)) + header[12:] + payload


def udp(src, dst, sport, dport, payload, length=None):
    length = 8 + len(payload) if length is None else length
    pseudo = sum(struct.unpack("!4H", src + dst)) + 17 + length
    segment = struct.pack("!HHHH", sport, dport, length, 0) + payload
    value = checksum(segment, pseudo) or 0xFFFF
    return segment[:6] + struct.pack("!H", value) + segment[8:]


def icmp_echo(kind, ident, seq, payload):
    message = struct.pack("!BBHHH", kind, 0, 0, ident, seq) + payload
    return message[:2] + struct.pack("!H", checksum(message)) + message[4:]


def ether(dst, src, kind, body):
    return dst + src + struct.pack("!H", kind) + body


def arp_request(sender_ip, target_ip):
    body = struct.pack("!HHBBH6s4s6s4s", 1, 0x0800, 6, 4, 1, ADAPTER_MAC, sender_ip, bytes(6), target_ip)
    return ether(b"\xff" * 6, ADAPTER_MAC, 0x0806, body)


def row(subnet, bits, flags, proto, port):
    mask = (0xFFFFFFFF << (32 - bits)) & 0xFFFFFFFF
    # Host order but for the addresses and the port.
    return struct.pack("<I4s4sIBB2sI", 64, bytes(subnet), struct.pack("!I", mask), flags, proto, 0,
                       struct.pack("!H", port), 0) + bytes(40)


def control(kind, extra=0, addr_b=bytes(4)):
    # Key (zeros, as the plug-in starts), type, protocol, extra, AddrA, AddrB, then zeros.
    message = bytes(16) + struct.pack("<HBB", kind, 0, extra) + bytes(4) + addr_b + bytes(50)
    assert len(message) == 78
    return ether(AGENT_MAC, ADAPTER_MAC, 0x0800,
                 ipv4(ADAPTER_IP, AGENT_IP, 17, udp(ADAPTER_IP, AGENT_IP, CONTROL_PORT, CONTROL_PORT, message)))


def seed(rows, frames, settings=0):
    out = bytes([len(rows), settings]) + b"".join(rows)
    for cuts, advance, frame in frames:
        out += struct.pack("!BBH", cuts, advance, len(frame)) + frame
    return out


PROTOCOL, PORT = 0x1, 0x2
SECONDS = 8  # advance units per second


def seeds():
    dns_server = bytes([192, 168, 1, 53])
    query = bytes.fromhex("1234010000010000000000000377777705746573747300000100 01".replace(" ", ""))
    answer = query[:2] + b"\x81\x80" + query[4:] + bytes.fromhex("c00c000100010000003c00040a0a0a0a")
    yield "udp_query", seed([row([192, 168, 1, 0], 24, PORT, 17, 53)], [
        (0x3F, 0, ether(GATEWAY_MAC, ADAPTER_MAC, 0x0800,
                        ipv4(ADAPTER_IP, dns_server, 17, udp(ADAPTER_IP, dns_server, 999, 53, query), ident=1))),
        # The proxy answers the handle the query was given.
        (0x3F, 1, ether(AGENT_MAC, ADAPTER_MAC, 0x0800,
                        ipv4(ADAPTER_IP, AGENT_IP, 17, udp(ADAPTER_IP, AGENT_IP, FILTER_PORT, 8192, answer), ident=2))),
    ])

    # 40 bytes of UDP in three fragments, the last one first; then another
    # datagram's first fragment, aged out before its second comes, which
    # ages in turn.
    server = bytes([10, 3, 0, 9])
    datagram = udp(ADAPTER_IP, server, 5000, 5001, bytes(range(32)))
    parts = [(0, datagram[:16], True), (16, datagram[16:32], True), (32, datagram[32:], False)]
    frames = []
    for offset, part, more in [parts[2], parts[0], parts[1]]:
        frames.append((0x3F, 0, ether(GATEWAY_MAC, ADAPTER_MAC, 0x0800,
                                      ipv4(ADAPTER_IP, server, 17, part, ident=77, mf=more, offset=offset))))
    lonely = udp(ADAPTER_IP, server, 5002, 5001, bytes(24))
    frames.append((0x3F, 0, ether(GATEWAY_MAC, ADAPTER_MAC, 0x0800,
                                  ipv4(ADAPTER_IP, server, 17, lonely[:16], ident=78, mf=True))))
    frames.append((0x3F, 3 * SECONDS, ether(GATEWAY_MAC, ADAPTER_MAC, 0x0800,
                                           ipv4(ADAPTER_IP, server, 17, lonely[16:], ident=78, mf=True, offset=16))))
    frames.append((0, 3 * SECONDS, b""))
    yield "fragmented_udp", seed([row([10, 3, 0, 0], 16, PROTOCOL, 17, 0)], frames)

    # An echo request wrapped for the agent, and the agent's reply unwrapped.
    target = bytes([10, 2, 3, 4])
    request = ipv4(ADAPTER_IP, target, 1, icmp_echo(8, 7, 1, b"abcdefgh" * 7), ident=3)
    reply = ipv4(target, ADAPTER_IP, 1, icmp_echo(0, 7, 1, b"abcdefgh" * 7), ident=4)
    tunnel_header = bytes([0, 0, 1, 0, 0, 0, 0, 0])
    yield "icmp_echo", seed([row([10, 2, 0, 0], 16, PORT, 1, 8)], [
        (0x3F, 0, ether(GATEWAY_MAC, ADAPTER_MAC, 0x0800, request)),
        (0x3F, 1, ether(AGENT_MAC, ADAPTER_MAC, 0x0800,
                        ipv4(ADAPTER_IP, AGENT_IP, 17,
                             udp(ADAPTER_IP, AGENT_IP, TUNNEL_PORT, TUNNEL_PORT, tunnel_header + reply)))),
    ])

    # An ARP request for a tunnelled address, asked again, and left to age.
    probed = bytes([10, 1, 2, 3])
    yield "arp_request", seed([row([10, 1, 2, 0], 24, PORT, 6, 443)], [
        (0x3F, 0, arp_request(ADAPTER_IP, probed)),
        (0x3F, 1 * SECONDS, arp_request(ADAPTER_IP, probed)),
        (0x3F, 2 * SECONDS, arp_request(ADAPTER_IP, bytes([10, 1, 2, 4]))),
        (0, 3 * SECONDS, b""),
    ])

    # Requests answered: spoofed, forwarded, dropped, and an answer refused.
    frames = []
    for last, extra in [(3, 0x12), (4, 0x22), (5, 0x02), (6, 0x10)]:
        address = bytes([10, 1, 2, last])
        frames.append((0x3F, 0, arp_request(ADAPTER_IP, address)))
        frames.append((0x3F, 0, control(7, extra, address)))
    yield "probe_answer", seed([row([10, 1, 2, 0], 24, PORT, 6, 443)], frames)

    # The query, the echo and a probe again with every debug bit on (the
    # traces and dumps) and IPSourceForce set.
    yield "traced", seed([row([192, 168, 1, 0], 24, PORT, 17, 53), row([10, 2, 0, 0], 16, PORT, 1, 8),
                          row([10, 1, 2, 0], 24, PORT, 6, 443)], [
        (0x3F, 0, ether(GATEWAY_MAC, ADAPTER_MAC, 0x0800,
                        ipv4(ADAPTER_IP, dns_server, 17, udp(ADAPTER_IP, dns_server, 999, 53, query), ident=1))),
        (0x3F, 0, ether(GATEWAY_MAC, ADAPTER_MAC, 0x0800, request)),
        (0x3F, 0, arp_request(ADAPTER_IP, probed)),
        (0x3F, 0, control(7, 0x12, probed)),
    ], settings=0x0C)


def main():
    seed_corpus.write("frames", seeds())


if __name__ == "__main__":
    main()
