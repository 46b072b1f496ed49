#!/usr/bin/env python3
"""A lossy RTP relay on loopback for the voice engine's lossy call test.

Usage: loss_relay.py <seed> <loss percent> <destination RTP port> <packets>

Binds two consecutive ports on 127.0.0.1 and prints the first. Every RTP
datagram is forwarded to the destination port, or dropped with the given
probability from a generator seeded with <seed>; for each one it prints "1"
(forwarded) or "0" (dropped). RTCP datagrams go to the destination port + 1
unchanged. It ends after <packets> RTP datagrams or 10 s without any.
"""
import random
import select
import socket
import sys

seed, loss, destination, packets = int(sys.argv[1]), float(sys.argv[2]) / 100, int(sys.argv[3]), int(sys.argv[4])
host = "127.0.0.1"


def open_socket(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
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
chance = random.Random(seed)
out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
handled = 0
while handled < packets:
    ready, _, _ = select.select([rtp, rtcp], [], [], 10)
    if not ready:
        sys.exit(2)
    for s in ready:
        data = s.recv(2048)
        if s is rtcp:
            out.sendto(data, (host, destination + 1))
            continue
        handled += 1
        if chance.random() < loss:
            print("0", flush=True)
        else:
            out.sendto(data, (host, destination))
            print("1", flush=True)
