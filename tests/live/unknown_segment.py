#!/usr/bin/env python3
"""Sends one TCP data segment that no connection owns and waits for a reset.

Run in vy-client: the segment leaves by the routing table (so through the
plug-in's send hook), and the answer is looked for on the TAP as a frame
coming up to the stack. Prints what came back; exits 0 when a reset for the
segment's source port arrived within the time given, 1 otherwise.
"""
import socket
import struct
import sys
import time

SRC = "10.77.0.5"
SPORT = 40999


def checksum(data: bytes) -> int:
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    total = (total >> 16) + (total & 0xFFFF)
    total += total >> 16
    return ~total & 0xFFFF


def segment(dst: str, dport: int) -> bytes:
    payload = b"vy-unknown"
    src, dst_b = socket.inet_aton(SRC), socket.inet_aton(dst)
    flags = 0x18  # PSH, ACK: data in the middle of a connection
    tcp = struct.pack("!HHIIBBHHH", SPORT, dport, 123456, 654321, 5 << 4, flags, 65535, 0, 0) + payload
    pseudo = src + dst_b + struct.pack("!BBH", 0, socket.IPPROTO_TCP, len(tcp))
    tcp = tcp[:16] + struct.pack("!H", checksum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 4242, 0, 64, socket.IPPROTO_TCP, 0, src, dst_b)
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    return ip + tcp


def main() -> int:
    if len(sys.argv) != 5:
        print("usage: unknown_segment.py IFACE DST PORT SECONDS", file=sys.stderr)
        return 2
    iface, dst, dport, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    listen = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
    listen.bind((iface, 0))
    send = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    send.sendto(segment(dst, dport), (dst, 0))
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            print(f"no reset for {SRC}:{SPORT} within {seconds:g} s")
            return 1
        listen.settimeout(left)
        try:
            frame, addr = listen.recvfrom(65535)
        except socket.timeout:
            continue
        if addr[2] == socket.PACKET_OUTGOING or len(frame) < 14 + 20 + 20:
            continue
        ip = frame[14:]
        ihl = (ip[0] & 0x0F) * 4
        if ip[9] != socket.IPPROTO_TCP or len(ip) < ihl + 20:
            continue
        sport, dport_got = struct.unpack("!HH", ip[ihl:ihl + 4])
        flags = ip[ihl + 13]
        if dport_got == SPORT and flags & 0x04:
            print(f"reset from {socket.inet_ntoa(ip[12:16])}:{sport} to {SRC}:{SPORT}")
            return 0


if __name__ == "__main__":
    sys.exit(main())
