#!/usr/bin/env python3
"""Receives UDP on 127.0.0.1:PORT (RTP) and PORT+1 (RTCP) and forwards each
datagram on stdout as: channel byte (0 RTP, 1 RTCP), 16-bit big-endian length,
the datagram. Writes b'R' once both sockets are bound. Ends IDLE seconds after
the last datagram (once one came) or after LIMIT seconds in all. Given a file
DONE, it ends instead once that file exists (the sender has finished) and
what the sockets hold has been forwarded, or after LIMIT seconds."""
import os
import select
import socket
import struct
import sys
import time

port, idle, limit = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
done = sys.argv[4] if len(sys.argv) > 4 else None
socks = []
for p in (port, port + 1):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # Room for everything a stalled reader falls behind by.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.bind(('127.0.0.1', p))
    socks.append(s)
out = sys.stdout.buffer
out.write(b'R')
out.flush()
start = time.monotonic()
last = None
while True:
    now = time.monotonic()
    if now - start > limit:
        break
    if done is not None:
        if os.path.exists(done) and not select.select(socks, [], [], 0)[0]:
            break
    elif last is not None and now - last > idle:
        break
    ready, _, _ = select.select(socks, [], [], 0.2)
    for s in ready:
        data = s.recv(65535)
        out.write(struct.pack('>BH', socks.index(s), len(data)) + data)
        out.flush()
        last = time.monotonic()
