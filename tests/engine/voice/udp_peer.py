#!/usr/bin/env python3
"""RTP and RTCP peer on loopback for the UDP transport's peer test.

Usage: udp_peer.py 4|6. Binds two consecutive ports, prints the first, then
for each of two datagrams prints "<rtp|rtcp> <tos> <source port> <payload>"
and sends "echo:<payload>" back to its source.
"""
import select
import socket
import sys

family = socket.AF_INET6 if sys.argv[1] == "6" else socket.AF_INET
host = "::1" if family == socket.AF_INET6 else "127.0.0.1"


def open_socket(port):
    s = socket.socket(family, socket.SOCK_DGRAM)
    if family == socket.AF_INET6:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVTCLASS, 1)
    else:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_RECVTOS, 1)
    s.bind((host, port))
    return s


for _ in range(50):
    rtp = open_socket(0)
    port = rtp.getsockname()[1]
    try:
        rtcp = open_socket(port + 1)
        break
    except OSError:
        rtp.close()
else:
    sys.exit(1)

print(port, flush=True)
names = {rtp: "rtp", rtcp: "rtcp"}
for _ in range(2):
    ready, _, _ = select.select([rtp, rtcp], [], [], 20)
    if not ready:
        sys.exit(2)
    s = ready[0]
    data, anc, _, source = s.recvmsg(2048, socket.CMSG_SPACE(4))
    tos = -1
    for level, kind, value in anc:
        if (level, kind) in ((socket.IPPROTO_IP, socket.IP_TOS), (socket.IPPROTO_IPV6, socket.IPV6_TCLASS)):
            tos = value[0] if len(value) == 1 else int.from_bytes(value[:4], sys.byteorder)
    print(names[s], tos, source[1], data.decode(), flush=True)
    s.sendto(b"echo:" + data, source)
