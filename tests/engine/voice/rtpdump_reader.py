#!/usr/bin/python3
"""Reads an rtpdump file and reports its records.

Layout: the text line "#!rtpplay1.0 " with a newline, a 16-byte file header,
then records of length (16 bits, big-endian, the packet plus the 8 bytes of
the record header), packet length (16 bits: the packet's length for RTP, 0
for RTCP), offset in milliseconds (32 bits) and the packet.

Prints one line per record, "rtp|rtcp <length> <offset> <payload type or
RTCP packet type>", then "records <n>". Exits 1 with a message on the first
fault: a wrong text line, a record cut short, a packet length that
contradicts the record, or an offset that goes back.
"""
import struct
import sys


def fail(message):
    print(message)
    sys.exit(1)


def main(path):
    with open(path, "rb") as f:
        data = f.read()
    line = b"#!rtpplay1.0 \n"
    if not data.startswith(line):
        fail("bad text line: %r" % data[: len(line)])
    at = len(line)
    if len(data) < at + 16:
        fail("file header cut short")
    at += 16
    records = 0
    last_offset = -1
    while at < len(data):
        if at + 8 > len(data):
            fail("record header cut short at %d" % at)
        length, plen, offset = struct.unpack(">HHI", data[at : at + 8])
        if length < 8 or at + length > len(data):
            fail("record at %d runs past the end" % at)
        packet = data[at + 8 : at + length]
        if len(packet) < 2:
            fail("packet of %d bytes at %d" % (len(packet), at))
        kind = packet[1]
        rtcp = kind == 192 or 200 <= kind <= 207
        if rtcp and plen != 0:
            fail("RTCP record at %d with packet length %d" % (at, plen))
        if not rtcp and plen != len(packet):
            fail("RTP record at %d: packet length %d for %d bytes" % (at, plen, len(packet)))
        if packet[0] >> 6 != 2:
            fail("packet at %d is not RTP version 2" % at)
        if offset < last_offset:
            fail("offset %d after %d at %d" % (offset, last_offset, at))
        last_offset = offset
        print("%s %d %d %d" % ("rtcp" if rtcp else "rtp", len(packet), offset, kind if rtcp else kind & 0x7F))
        records += 1
        at += length
    print("records %d" % records)


if __name__ == "__main__":
    main(sys.argv[1])
