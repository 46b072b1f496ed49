#!/usr/bin/env python3
"""A seeded poor network for one RTP flow on loopback.

Usage: poor_network_relay.py LISTEN_PORT PEER_PORT SEED SECONDS [both|back|none]

Datagrams reaching 127.0.0.1:LISTEN_PORT go to 127.0.0.1:PEER_PORT from a
second socket; datagrams coming back to that socket go to the last sender
seen on LISTEN_PORT, for SECONDS or until SIGTERM. Each datagram on an
impaired way (both ways, only the way back: the default, or none) is dropped with
probability 0.10, otherwise held for a uniform 0-60 ms (so later ones may
overtake it); the other way passes at once. RTP coming back (version 2,
at least 12 bytes) gets another SSRC, so that an echo of the caller's own
stream reads as the far end's stream rather than as an SSRC collision.
At the end a line "relayed N dropped M reordered K" is printed.
"""
import heapq
import random
import select
import signal
import socket
import sys
import time


def main():
    listen_port, peer_port, seed, seconds = (int(a) for a in sys.argv[1:5])
    ways = sys.argv[5] if len(sys.argv) > 5 else "back"
    rng = random.Random(seed)
    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.bind(("127.0.0.1", listen_port))
    back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    back.bind(("127.0.0.1", 0))
    peer = ("127.0.0.1", peer_port)
    caller = None
    queue = []  # (due, order, socket, address, bytes)
    order = 0
    last_sent = {}  # direction -> order of the last datagram sent
    relayed = dropped = reordered = 0
    end = time.monotonic() + seconds
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    while time.monotonic() < end and not stop:
        now = time.monotonic()
        while queue and queue[0][0] <= now:
            _, n, sock, address, data, way = heapq.heappop(queue)
            if address is not None:
                sock.sendto(data, address)
                relayed += 1
                if n < last_sent.get(way, -1):
                    reordered += 1
                last_sent[way] = max(n, last_sent.get(way, -1))
        timeout = max(0.0, min(0.005, queue[0][0] - now)) if queue else 0.005
        readable, _, _ = select.select([front, back], [], [], timeout)
        for sock in readable:
            data, source = sock.recvfrom(65536)
            if sock is front:
                caller = source
                target, out, way = peer, back, 0
            else:
                target, out, way = caller, front, 1
                if len(data) >= 12 and data[0] >> 6 == 2 and not 200 <= data[1] <= 204:
                    data = data[:8] + bytes(b ^ 0x5A for b in data[8:12]) + data[12:]
            order += 1
            if ways == "none" or (ways == "back" and way == 0):
                heapq.heappush(queue, (time.monotonic(), order, out, target, data, way))
                continue
            if rng.random() < 0.10:
                dropped += 1
                continue
            heapq.heappush(queue, (time.monotonic() + rng.uniform(0.0, 0.060), order, out, target, data, way))
    print("relayed %d dropped %d reordered %d" % (relayed, dropped, reordered), flush=True)


if __name__ == "__main__":
    main()
