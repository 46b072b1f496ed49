#!/usr/bin/env python3
"""Receive statistics of an RTP stream as RFC 3550 computes them.

Input lines on stdin:
  p SEQ TS ARRIVAL   one packet (ARRIVAL in RTP units of the receiver's clock)
  r                  close a report interval
Output: one line per report:
  FRACTION255 FRACTION256 CUMULATIVE EXTENDED_MAX JITTER

Sequence tracking and loss follow Appendix A.3 (update_seq, and the interval
figures of A.3's "expected_interval / received_interval"), with the source
taken as valid from its first packet. Jitter follows A.8's integer form,
computed between successive packets that advance the highest sequence number.
The receiver under test reports the fraction as lost * 255 / expected; A.3's
(lost << 8) / expected is printed beside it.
"""
import sys

RTP_SEQ_MOD = 1 << 16
MAX_DROPOUT = 3000
MAX_MISORDER = 100


class Source:
    def __init__(self, seq):
        self.base_seq = seq
        self.max_seq = seq
        self.bad_seq = RTP_SEQ_MOD + 1
        self.cycles = 0
        self.received = 0
        self.received_prior = 0
        self.expected_prior = 0
        self.jitter = 0
        self.last_transit = None

    def update_seq(self, seq):
        udelta = (seq - self.max_seq) % RTP_SEQ_MOD
        if udelta < MAX_DROPOUT:
            if seq < self.max_seq:
                self.cycles += RTP_SEQ_MOD
            self.max_seq = seq
            advanced = udelta != 0
        elif udelta <= RTP_SEQ_MOD - MAX_MISORDER:
            if seq == self.bad_seq:
                self.__init__(seq)
            else:
                self.bad_seq = (seq + 1) & (RTP_SEQ_MOD - 1)
                return False, False
            advanced = True
        else:
            advanced = False  # duplicate or reordered packet
        self.received += 1
        return True, advanced

    def extended_max(self):
        return self.cycles + self.max_seq

    def jitter_update(self, ts, arrival):
        transit = (arrival - ts) & 0xFFFFFFFF
        if self.last_transit is not None:
            d = (transit - self.last_transit) & 0xFFFFFFFF
            if d >= 1 << 31:
                d = (1 << 32) - d
            self.jitter += d - ((self.jitter + 8) >> 4)
        self.last_transit = transit

    def report(self):
        expected = self.extended_max() - self.base_seq + 1
        lost = expected - self.received
        expected_interval = expected - self.expected_prior
        self.expected_prior = expected
        received_interval = self.received - self.received_prior
        self.received_prior = self.received
        lost_interval = expected_interval - received_interval
        if expected_interval == 0 or lost_interval <= 0:
            f256 = f255 = 0
        else:
            f256 = (lost_interval << 8) // expected_interval
            f255 = (lost_interval * 255) // expected_interval
        return f255, f256, lost, self.extended_max(), self.jitter >> 4


def main():
    src = None
    for line in sys.stdin:
        f = line.split()
        if not f:
            continue
        if f[0] == 'p':
            seq, ts, arrival = int(f[1]), int(f[2]), int(f[3])
            if src is None:
                src = Source(seq)
                src.received = 1
                src.jitter_update(ts, arrival)
                continue
            ok, advanced = src.update_seq(seq)
            if ok and advanced:
                src.jitter_update(ts, arrival)
        elif f[0] == 'r':
            print(*src.report())
    sys.stdout.flush()


if __name__ == '__main__':
    main()
