#!/usr/bin/env python3
"""A STUN binding responder (RFC 3489) on 127.0.0.1:port and 127.0.0.2:port
that plays one NAT class. Every request is printed as "REQ <hex>" and every
answer as "ANS <test>" (test = first transaction-id byte).

usage: stun_responder.py PORT CLASS
CLASS: blocked, full, restricted, portrestricted, symmetric, nochange
"""
import select
import socket
import struct
import sys

PUBLIC = "198.51.100.7"  # a documentation address: never local, so "behind a NAT"


def address_attr(kind, ip, port):
    return struct.pack("!HHBBH4s", kind, 8, 0, 1, port, socket.inet_aton(ip))


def main():
    port = int(sys.argv[1])
    klass = sys.argv[2]
    socks = []
    for ip in ("127.0.0.1", "127.0.0.2"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((ip, port))
        socks.append(s)
    print("READY", flush=True)
    while True:
        ready, _, _ = select.select(socks, [], [])
        for s in ready:
            data, src = s.recvfrom(2048)
            print("REQ", data.hex(), flush=True)
            if len(data) < 20:
                continue
            mtype, mlen = struct.unpack("!HH", data[:4])
            tid = data[4:20]
            test = tid[0]
            flags = 0
            if len(data) >= 28 and struct.unpack("!H", data[20:22])[0] == 3:
                flags = struct.unpack("!I", data[24:28])[0]
            if mtype != 1 or klass == "blocked":
                continue
            change_ip = bool(flags & 4)
            change_port = bool(flags & 2)
            if klass == "nochange" and (test != 1 or change_ip or change_port):
                continue
            if change_ip and klass != "full":
                continue
            if change_port and klass not in ("full", "restricted"):
                continue
            if klass == "nochange":
                mapped = src
            elif klass == "symmetric" and s is socks[1]:
                mapped = (PUBLIC, (src[1] + 1000) % 65536)
            else:
                mapped = (PUBLIC, src[1])
            attrs = address_attr(1, mapped[0], mapped[1]) + address_attr(5, "127.0.0.2", port + 1)
            answer = struct.pack("!HH", 0x0101, len(attrs)) + tid + attrs
            s.sendto(answer, src)
            print("ANS", test, flush=True)


if __name__ == "__main__":
    main()
