#!/usr/bin/env python3
"""A proxy stand-in on 127.0.0.1: answers every REGISTER with 200 (expires
60) and prints every keep-alive it gets as "KA <bytes> <seconds>" with the
monotonic time. usage: keepalive_proxy.py udp|tcp PORT"""
import socket
import sys
import time


def answer(text):
    lines = text.split("\r\n")
    keep = []
    contact = ""
    for line in lines[1:]:
        name = line.split(":", 1)[0].strip().lower()
        if name in ("via", "v", "from", "f", "to", "t", "call-id", "i", "cseq"):
            keep.append(line)
        elif name in ("contact", "m"):
            contact = line
    out = ["SIP/2.0 200 OK"] + keep
    if contact:
        out.append(contact + ";expires=60")
    out.append("Content-Length: 0")
    return ("\r\n".join(out) + "\r\n\r\n").encode()


def report(n):
    print("KA", n, "%.3f" % time.monotonic(), flush=True)


def udp(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    print("READY", flush=True)
    while True:
        data, src = s.recvfrom(8192)
        if data.strip(b"\r\n") == b"":
            report(len(data))
        elif data.startswith(b"REGISTER"):
            s.sendto(answer(data.decode("latin-1")), src)


def tcp(port):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(4)
    print("READY", flush=True)
    conn, _ = srv.accept()
    buf = b""
    while True:
        data = conn.recv(8192)
        if not data:
            return
        buf += data
        while True:
            if buf.startswith(b"\r\n\r\n"):
                report(4)
                buf = buf[4:]
                continue
            end = buf.find(b"\r\n\r\n")
            if end < 0 or not buf.startswith(b"REGISTER"):
                break
            head = buf[:end].decode("latin-1")
            buf = buf[end + 4:]
            conn.sendall(answer(head))


if __name__ == "__main__":
    (udp if sys.argv[1] == "udp" else tcp)(int(sys.argv[2]))
