#!/usr/bin/python3
"""Independent reader and writer of container packages, for the peer test.

read  PACKAGE PASSWORD          -> JSON description on stdout
write PACKAGE PASSWORD DESCJSON -> writes a package described by the JSON file
check PACKAGE PASSWORD DESCJSON -> exit 0 when the package holds what the JSON says

The key text is the lower-case MD5 hex of the password. Bodies are compressed
with zlib (flag 2) and then enciphered with Blowfish CBC, zero IV (flag 4).
"""
import hashlib
import json
import struct
import sys
import uuid
import warnings
import zlib

warnings.filterwarnings("ignore", message=".*Blowfish.*")

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEADER = 176


def key_text(password):
    return hashlib.md5(password.encode("latin-1")).hexdigest().encode("ascii")


def bf(key, data, encrypt):
    cipher = Cipher(algorithms.Blowfish(key[:56]), modes.CBC(b"\0" * 8))
    op = cipher.encryptor() if encrypt else cipher.decryptor()
    return op.update(data) + op.finalize()


def plain_text(field):
    ok = set(range(0x80)) | {0xA9, 0xAE, 0xC1, 0xC3, 0xC9, 0xCA, 0xCD, 0xD3, 0xD4, 0xDA, 0xE0, 0xE1, 0xE2,
                             0xE3, 0xE7, 0xE9, 0xEA, 0xED, 0xF3, 0xF4, 0xF5, 0xFA}
    return all(b in ok for b in field)


def decode(raw, key):
    head = raw[:HEADER]
    if head[:11] != b"QORPACKAGE\0":
        raise ValueError("bad magic")
    ptype, flags, count = struct.unpack_from("<iIi", head, 156)
    (total,) = struct.unpack_from("<d", head, 168)
    custom = head[75:139]
    if flags & 4:
        custom = bf(key, custom, False)
        if not plain_text(custom):
            raise ValueError("Invalid Password")
    body = raw[HEADER:]
    if body and flags & 4:
        (n,) = struct.unpack_from("<I", body, 0)
        enc = body[4:]
        if not enc or len(enc) % 8 or n > len(enc):
            raise ValueError("bad cipher block")
        body = bf(key, enc, False)[:n]
    if body and flags & 2:
        (n,) = struct.unpack_from("<I", body, 0)
        body = zlib.decompress(body[4:])
        if len(body) > n:
            raise ValueError("inflates past its length")
    out = {"type": ptype, "flags": flags, "count": count, "total": total,
           "custom": custom.split(b"\0")[0].decode("latin-1"), "items": []}
    if ptype == 0:
        out["data"] = body.hex()
        return out
    pos = 0
    tagged = bool(flags & 8)

    def take(n):
        nonlocal pos
        if pos + n > len(body):
            raise ValueError("short body")
        chunk = body[pos:pos + n]
        pos += n
        return chunk

    def tag(expected):
        if take(3) != expected:
            raise ValueError("bad tag")

    while pos < len(body):
        if tagged:
            tag(b"//{")
        (m,) = struct.unpack("<I", take(4))
        rec = take(m).decode("latin-1")
        kind, path = rec[0], rec[1:]
        if path.startswith("/"):
            path = "\\" + path[1:]
        elif not path.startswith("\\"):
            path = "\\" + path
        item = {"kind": kind, "path": path}
        if kind == "1":
            (n,) = struct.unpack("<I", take(4))
            if tagged:
                tag(b"//(")
            item["data"] = take(n).hex()
            if tagged:
                tag(b")//")
        if tagged:
            tag(b"}//")
        out["items"].append(item)
    return out


def encode(desc, key):
    flags = desc["flags"]
    ptype = desc["type"]
    tagged = ptype == 1 and flags & 8
    if ptype == 0:
        body = bytes.fromhex(desc["data"])
        count, total = 1, len(body)
        flags &= ~8
    else:
        parts, count, total = [], 0, 0
        for item in desc["items"]:
            rec = (item["kind"] + item["path"]).encode("latin-1")
            piece = (b"//{" if tagged else b"") + struct.pack("<I", len(rec)) + rec
            if item["kind"] == "1":
                data = bytes.fromhex(item["data"])
                piece += struct.pack("<I", len(data)) + (b"//(" if tagged else b"") + data
                piece += b")//" if tagged else b""
                count += 1
                total += len(data)
            piece += b"}//" if tagged else b""
            parts.append(piece)
        body = b"".join(parts)
    plain_size = len(body)
    if flags & 2:
        body = struct.pack("<I", len(body)) + zlib.compress(body, 8)
    if flags & 4:
        pad = 8 - len(body) % 8
        body = struct.pack("<I", len(body)) + bf(key, body + b"\0" * pad, True)
    custom = desc.get("custom", "").encode("latin-1")[:64].ljust(64, b"\0")
    if flags & 4:
        custom = bf(key, custom, True)
    head = bytearray(HEADER)
    head[0:11] = b"QORPACKAGE\0"
    head[11:47] = str(uuid.uuid4()).encode("ascii")
    head[75:139] = custom
    struct.pack_into("<iiiiIid", head, 144, 3, 7, 132, ptype, flags & 0xFFEF, count,
                     float(plain_size if ptype == 0 else total))
    return bytes(head) + body


def main():
    cmd, path, password = sys.argv[1], sys.argv[2], sys.argv[3]
    key = key_text(password)
    if cmd == "read":
        with open(path, "rb") as f:
            print(json.dumps(decode(f.read(), key), sort_keys=True))
    elif cmd == "write":
        with open(sys.argv[4]) as f:
            desc = json.load(f)
        with open(path, "wb") as f:
            f.write(encode(desc, key))
    elif cmd == "check":
        with open(sys.argv[4]) as f:
            desc = json.load(f)
        with open(path, "rb") as f:
            got = decode(f.read(), key)
        want_flags = desc["flags"] & 0xFFEF
        if desc["type"] == 0:
            want_flags &= ~8
        problems = []
        if got["type"] != desc["type"]:
            problems.append("type %r" % got["type"])
        if got["flags"] != want_flags:
            problems.append("flags %r != %r" % (got["flags"], want_flags))
        if got["custom"] != desc.get("custom", ""):
            problems.append("custom %r" % got["custom"])
        if desc["type"] == 0:
            if got["data"] != desc["data"] or got["count"] != 1 or got["total"] != len(desc["data"]) // 2:
                problems.append("single data")
        else:
            want = [{k: v for k, v in item.items()} for item in desc["items"]]
            for item in want:
                if item["kind"] == "0":
                    item.pop("data", None)
            if got["items"] != want:
                problems.append("items %r" % got["items"])
            files = [i for i in want if i["kind"] == "1"]
            if got["count"] != len(files) or got["total"] != sum(len(i["data"]) // 2 for i in files):
                problems.append("count/total")
        if problems:
            print("; ".join(problems), file=sys.stderr)
            sys.exit(1)
    else:
        sys.exit(2)


if __name__ == "__main__":
    main()
