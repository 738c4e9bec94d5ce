#!/usr/bin/env python3
# Writes data/qon_golden.txt: Qon frames built independently of the C++ code
# with struct (big-endian), and login answers with hashlib's MD5.
# One line per frame: name, then the bytes in hex.
import hashlib
import os
import struct

SEQ = 0xA1B2C3D4
out = []


def req(name, code, payload=b""):
    out.append((name, struct.pack(">IIII", len(payload) + 8, 0, SEQ, code) + payload))


def msg(name, code, payload=b""):
    out.append((name, struct.pack(">III", len(payload) + 4, 2, code) + payload))


def vesa(i):
    return struct.pack(">IHHHHHHHHI", 60000 + i, 640 + i, 16, 96, 48, 480, 10, 2, 33, 3)


req("req_2", 2, struct.pack(">iiii", 1, 2, 3, 4))
req("req_2_null", 2, bytes(16))
req("req_4", 4, struct.pack(">I", 0x0300))
for code in (5, 6, 7, 8, 9, 10, 12, 17, 19, 20, 21, 23, 26, 28, 30, 31):
    req("req_%d" % code, code)
req("req_11", 11, struct.pack(">IiiiII7H", 0x3F, -5, 3, -2, 0x10000, 0x30000, 17, 1, 2, 3, 10, 11, 12))
req("req_13", 13, struct.pack(">I", 30))
req("req_22", 22, struct.pack(">IBI", 14, 10, 9) + bytes(24))
req("req_14_int32", 14, struct.pack(">IBI", 1, 2, 0x30041))
req("req_14_string", 14, struct.pack(">IB", 30, 11) + b"Hello")
req("req_15", 15, struct.pack(">I", 0x0600))
req("req_16", 16, struct.pack(">Iiiii", 0x0300, 0, 0, 32, 16))
req("req_18", 18, struct.pack(">I", 0x001DF851))
req("req_24", 24, vesa(1) + bytes(24))
req("req_25", 25, struct.pack(">h", 1) + bytes([1, 2, 3]))
req("req_27", 27, b"New text")
req("req_29", 29, struct.pack(">IHHBBHI", 1, 0, 8, 2, 1, 16, 44100))
req("req_29_null", 29, struct.pack(">I", 0))

# Answers the client owes the grabber.
out.append(("resp_hello", struct.pack(">IIIBHHB", 10, 1, 1, 0, 1, 0, 1)))
out.append(("resp_nop", struct.pack(">IIIB", 5, 1, 0x7FFFFFF1, 0)))

# Messages.
msg("msg_0", 0, bytes([1]))
msg("msg_1", 1, struct.pack(">iii", 800, 600, 60000))
msg("msg_2", 2, struct.pack(">Iiiiiiii", 0x0300, 64, 48, 60000, 0, 0, 4, 2) + bytes(range(16)))
msg("msg_5", 5, bytes(range(8)))
msg("msg_6", 6, struct.pack(">HHBBHI", 0, 8, 2, 1, 16, 48000))
msg("msg_7", 7)
msg("msg_3", 3, b"ignored")
out.append(("kind_5", struct.pack(">II", 100, 5) + bytes(100)))

# Login answers to the simulated grabber's first challenge (login request id
# 1): challenge bytes 0xA0 + 5 i + 1.
challenge = bytes((0xA0 + i * 5 + 1) & 0xFF for i in range(16))


def login(user, password):
    d = hashlib.md5(password).digest() if password is not None else hashlib.md5(b"").digest()
    return user + b"\0" + hashlib.md5(challenge + d + user).digest()


out.append(("login_right", login(b"admin", b"secret")))
out.append(("login_wrong", login(b"admin", b"wrong")))
out.append(("login_none", login(b"", None)))
out.append(("md5_empty", hashlib.md5(b"").digest()))
out.append(("md5_abc", hashlib.md5(b"abc").digest()))

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "data", "qon_golden.txt"), "w") as f:
    for name, data in out:
        f.write("%s %s\n" % (name, data.hex()))
