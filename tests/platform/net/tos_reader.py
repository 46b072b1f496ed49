#!/usr/bin/env python3
"""Receives one UDP datagram and prints the traffic-class byte it carried.

Usage: tos_reader.py 4|6. Prints the bound port, then "<tos> <payload>".
"""
import socket
import sys

family = socket.AF_INET6 if sys.argv[1] == "6" else socket.AF_INET
host = "::1" if family == socket.AF_INET6 else "127.0.0.1"
s = socket.socket(family, socket.SOCK_DGRAM)
if family == socket.AF_INET6:
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVTCLASS, 1)
else:
    s.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)
s.bind((host, 0))
s.settimeout(20)
print(s.getsockname()[1], flush=True)
data, anc, _, _ = s.recvmsg(2048, socket.CMSG_SPACE(4))
tos = -1
for level, kind, value in anc:
    if (level, kind) in ((socket.IPPROTO_IP, socket.IP_TOS), (socket.IPPROTO_IPV6, socket.IPV6_TCLASS)):
        tos = value[0] if len(value) == 1 else int.from_bytes(value[:4], sys.byteorder)
print(tos, data.decode(), flush=True)
