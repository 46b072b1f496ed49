#!/usr/bin/env python3
"""Deciphers the samples of a password-protected call recording (a RIFF/WAVE
file whose data chunk is one Blowfish CBC stream, zero initial vector, keyed
with the password) and compares them with the plain samples.

usage: decipher_recording.py WAV PASSWORD PLAIN
       decipher_recording.py WAV PASSWORD --write RAW
Prints "MATCH" and exits 0 when the deciphered samples start with PLAIN;
with --write, writes the deciphered data chunk to RAW instead.
"""
import struct
import sys
import warnings

warnings.simplefilter("ignore")
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
except ImportError:  # older cryptography releases keep it with the others
    from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish
from cryptography.hazmat.primitives.ciphers import Cipher, modes


def main():
    wav_path, password, plain_path = sys.argv[1], sys.argv[2].encode(), sys.argv[-1]
    with open(wav_path, "rb") as f:
        wav = f.read()
    if wav[0:4] != b"RIFF" or wav[8:16] != b"WAVEfmt " or wav[36:40] != b"data":
        print("not a WAV file")
        return 1
    size = struct.unpack("<I", wav[40:44])[0]
    data = wav[44:44 + size]
    if len(data) != size or size % 8:
        print("data chunk of %d bytes, %d present" % (size, len(data)))
        return 1
    decryptor = Cipher(Blowfish(password), modes.CBC(b"\0" * 8)).decryptor()
    clear = decryptor.update(data) + decryptor.finalize()
    if sys.argv[3] == "--write":
        with open(plain_path, "wb") as f:
            f.write(clear)
        return 0
    with open(plain_path, "rb") as f:
        plain = f.read()
    if clear[:len(plain)] != plain or any(clear[len(plain):]):
        print("MISMATCH")
        return 1
    print("MATCH")
    return 0


if __name__ == "__main__":
    sys.exit(main())
