#!/usr/bin/python3
"""Checks a protected recording with independent readers.

Usage: check_protected_wav.py FILE PASSWORD PLAIN.raw
Prints one "name value" line per finding; the caller compares them.
"""
import json
import subprocess
import sys
import warnings
import wave

warnings.simplefilter("ignore")
try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import Blowfish
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import Blowfish
from cryptography.hazmat.primitives.ciphers import Cipher, modes

path, password, plain_path = sys.argv[1], sys.argv[2], sys.argv[3]
with wave.open(path, "rb") as w:
    print("wave_channels", w.getnchannels())
    print("wave_rate", w.getframerate())
    print("wave_width", w.getsampwidth())
    print("wave_frames", w.getnframes())


def run(*args):
    return subprocess.run(args, capture_output=True, text=True, timeout=60, check=True).stdout.strip()


print("soxi_rate", run("soxi", "-r", path))
print("soxi_channels", run("soxi", "-c", path))
print("soxi_samples", run("soxi", "-s", path))
probe = json.loads(run("ffprobe", "-v", "error", "-show_streams", "-of", "json", path))["streams"][0]
print("ffprobe_rate", probe["sample_rate"])
print("ffprobe_channels", probe["channels"])
print("ffprobe_samples", probe.get("duration_ts"))

data = open(path, "rb").read()
tail = data[-4114:]
print("trailer_tag", tail[:4].decode("latin-1"))
print("trailer_length", int.from_bytes(tail[4:8], "little"))
print("key_check", tail[8:16].hex())
riff = int.from_bytes(data[4:8], "little")
length = int.from_bytes(data[40:44], "little")
print("riff_size", riff)
print("data_length", length)
samples = data[44:44 + length]
decipher = Cipher(Blowfish(password.encode("latin-1")), modes.CBC(b"\0" * 8)).decryptor()
clear = decipher.update(samples[: len(samples) // 8 * 8]) + decipher.finalize()
plain = open(plain_path, "rb").read()
print("deciphered_equal", int(clear[: len(plain)] == plain))
# Sign changes of the deciphered tone over one second.
values = [int.from_bytes(clear[i:i + 2], "little", signed=True) for i in range(0, min(len(clear), 16000), 2)]
print("crossings", sum(1 for a, b in zip(values, values[1:]) if (a < 0) != (b < 0)))
