#!/usr/bin/env python3
"""Fetches one page several times from the same local port, one after another.

Run in vy-client: reuse_port.py ADDRESS PORT LOCAL_PORT TIMES. Each fetch
reads to the server's end before closing, so that the client is never the
first to close and leaves no TIME_WAIT that would keep the port. Prints one
line per fetch (its first line of body or the error); exits 0 when every
fetch got the page, 1 otherwise.
"""
import errno
import socket
import sys
import time

PAGE = b"vy-vpn: hello through the tunnel"


def bound(local_port: int) -> socket.socket:
    # The last fetch's socket may still wait for the ACK of its FIN.
    for _ in range(100):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind(("", local_port))
            return s
        except OSError as e:
            s.close()
            if e.errno != errno.EADDRINUSE:
                raise
            time.sleep(0.02)
    raise OSError(errno.EADDRINUSE, f"port {local_port} stayed in use")


def fetch(address: str, port: int, local_port: int) -> bytes:
    s = bound(local_port)
    try:
        s.settimeout(5)
        s.connect((address, port))
        s.sendall(f"GET / HTTP/1.0\r\nHost: {address}\r\n\r\n".encode())
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
        return answer.partition(b"\r\n\r\n")[2]
    finally:
        s.close()


def main() -> int:
    if len(sys.argv) != 5:
        print("usage: reuse_port.py ADDRESS PORT LOCAL_PORT TIMES", file=sys.stderr)
        return 2
    address, port, local_port, times = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    ok = True
    for i in range(times):
        try:
            body = fetch(address, port, local_port)
            line = body.decode(errors="replace").splitlines()[0] if body else "(empty reply)"
            ok = ok and body.strip() == PAGE
        except OSError as e:
            line, ok = f"error: {e}", False
        print(f"fetch {i + 1}: {line}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
