#!/usr/bin/env python3
"""Writes the hand-made seed inputs of fuzz/corpus/<target>/. Run once after a format changes;
the files are kept in the tree. The coin numbers are made up: they belong to no real coin."""
import json
import os
import struct
import sys
import zipfile
import io
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")


def put(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def ans(sn):
    return [(("%02x%08x" % (i, sn)) * 4)[:32] for i in range(25)]


def header9(count, pans=False):
    h = bytearray(32)
    h[0] = 9      # format
    h[1] = 1      # tessel
    h[2:4] = struct.pack(">H", 6)  # coin id
    h[5] = 0      # encryption
    h[6:8] = struct.pack(">H", count)
    return bytes(h)


def body9(den, sn, with_pans=False):
    b = bytearray(bytes([3, 0, den]) + struct.pack(">I", sn))  # split, stripe, denomination, serial
    for a in ans(sn):
        b += bytes.fromhex(a)
    size = 807 if with_pans else 407
    if with_pans:
        for a in ans(sn + 1):
            b += bytes.fromhex(a)
    b += bytes(size - len(b))
    return bytes(b)


def coin9(n=1, den=1, pans=False):
    return header9(n, pans) + b"".join(body9(den, 1000 + i, pans) for i in range(n))


def old_coin(sn=1234):
    h = bytearray(32)
    h[0] = 0
    h[3] = 1
    b = bytearray(416)
    b[0:4] = struct.pack(">I", sn)
    for i, a in enumerate(ans(sn)):
        b[4 + 16 * i:20 + 16 * i] = bytes.fromhex(a)
    return bytes(h) + bytes(b)


def stack(n=1, den=1):
    return json.dumps({"zelmark": [{"sn": 2000 + i, "an": ans(2000 + i), "denomination": den} for i in range(n)]})


def chunk(t, data):
    return struct.pack(">I", len(data)) + t + data + struct.pack(">I", zlib.crc32(t + data) & 0xFFFFFFFF)


def png(payload):
    ihdr = struct.pack(">IIBBBBB", 1, 1, 8, 0, 0, 0, 0)
    idat = zlib.compress(b"\x00\x00")
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"zRVk", payload) + chunk(b"IDAT", idat) + chunk(b"IEND", b"")


def zipped(entries, method=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def main():
    real = [os.path.join(sys.argv[1], f) for f in sorted(os.listdir(sys.argv[1]))] if len(sys.argv) > 1 else []
    put("coinfile", "one", coin9(1))
    put("coinfile", "three", coin9(3, den=2))
    put("coinfile", "pans", coin9(1, pans=True))
    put("coinfile", "old", old_coin())
    put("coinfile", "empty-count", header9(0) + body9(1, 5))
    for i, p in enumerate(real[:1]):
        put("coinfile", "testnet%d" % i, open(p, "rb").read())
    for t in ("unpacker_binary",):
        put(t, "one", coin9(1))
        put(t, "two-pans", coin9(2, pans=True))
        put(t, "old", old_coin())
        put(t, "old-two", old_coin(7) + old_coin(8)[32:])
    put("unpacker_json", "one", stack(1))
    put("unpacker_json", "two", stack(2, den=250))
    put("unpacker_json", "empty", '{"zelmark": []}')
    put("unpacker_json", "strnum", '{"zelmark": [{"sn": "12", "an": [], "denomination": "1"}]}')
    put("unpacker_png", "json", png(stack(1).encode()))
    put("unpacker_png", "binary", png(coin9(1)))
    put("unpacker_png", "nochunk", png(b"")[:-12])
    put("unpacker_main", "zip-bin", zipped([("a.bin", coin9(1)), ("b.stack", stack(1))]))
    put("unpacker_main", "zip-stored", zipped([("c.png", png(coin9(1)))], zipfile.ZIP_STORED))
    put("unpacker_main", "zip-nested", zipped([("in.zip", zipped([("x.bin", coin9(1))]))]))
    put("unpacker_main", "gzip", zlib.compress(coin9(1))[:2] and b"\x1f\x8b\x08\x00" + bytes(6) + zlib.compress(coin9(1))[2:-4])
    put("unpacker_main", "bin", coin9(2))
    put("unpacker_main", "json", stack(2))
    # packet_response: idx, kind, group, command, then 32 header bytes and a body.
    hdr = bytes([3, 0, 0, 0, 0, 0, 250, 0]) + bytes(range(16)) + bytes(4) + bytes([0, 0, 0, 4])
    put("packet_response", "ok", bytes([3, 0, 1, 10]) + hdr + b"abcd>>")
    put("packet_response", "locker", bytes([7, 1, 8, 0]) + bytes([7] + [0] * 31) + b"\x3e\x3e")
    # novka_replies: parser, status, coin count, server, body.
    for p in range(12):
        put("novka_replies", "p%02d-250" % p, bytes([p, 250, 3, 2]) + bytes([0b101, 0, 0, 0]))
        put("novka_replies", "p%02d-243" % p, bytes([p, 243, 9, 5]) + bytes([0xA5, 0x01]) + bytes(range(20)))
    put("novka_replies", "ticket", bytes([3, 241, 2, 0]) + b"\x12\x34\x56\x78")
    # novka_blocks: mode, min votes, bodies split at FF FE.
    rng = bytes([1, 1, 1]) + struct.pack(">II", 100, 120) + struct.pack(">I", 500)
    put("novka_blocks", "ranges", bytes([2, 12]) + (rng + b"\xff\xfe") * 13 + rng)
    bm = bytes([250]) + struct.pack(">I", 3) + b"\x0f\xf0\x81"
    put("novka_blocks", "bitmaps", bytes([1, 13]) + (bm + b"\xff\xfe") * 14 + bm)
    put("novka_blocks", "bad-den", bytes([0, 1]) + bytes([7, 1, 0]) + struct.pack(">II", 1, 2))
    # config.toml
    put("config_file", "default", '''title = "Zelmark Desktop"
help = "test"

[main]
  http_timeout = 10
  max_notes_to_send = 500
  guardians = ["g1.example.net", "g2.example.net"]
  private_novkas = ["127.0.0.1:41000"]
  use_local_novkas = true
  serial_mode = false
  coin_id = 6
  admin_key = ""
  brand_color = "#ffffff"
''')
    put("config_file", "empty", "")
    put("config_file", "lists", '[main]\nguardians = []\nprivate_novkas = ["a", "b\\"c"]\nprotocol_mode = "tcp"\n')
    # transactions.csv lines: amount, message, type, from, datetime, receipt, running balance.
    line = "100000000,Imported 1 coin\\, done,Import,test,2024-11-19T14:03:07+01:00,4C6976652046726565204F7220446965,100000000"
    put("transactions_line", "line", line)
    put("transactions_line", "six", "5,m,Send,x,2024-01-01T00:00:00Z,-")
    put("transactions_line", "esc", "1,a\\\\b\\,c,Type,From\\,x,2024-02-29T23:59:59.123Z,-,-3")
    put("wallet_files", "both", bytes([len(line) + 1]) + (line + "\n").encode() + b"ABCDEF12345,1732021387\nXYZ,1\n")
    put("wallet_files", "empty", b"\x00")
    # guardian directory (mode 0) and cache (mode 1)
    dirtext = "".join("127.0.0.1:%d %d-0-0-P\n" % (41000 + i, i) for i in range(25))
    put("guardians", "directory", b"\x00" + dirtext.encode())
    cache = "".join("127.0.0.1:%d\n" % (41000 + i) for i in range(25)) + "---\n" + "".join("\n" for _ in range(25))
    put("guardians", "cache", b"\x01" + cache.encode())
    # API request bodies
    put("api_request", "full", json.dumps({"name": "Default", "ID": "0f8fad5b-d9cb-469f-a165-70867728950e", "flag": True,
                                            "denomination": 1, "port": 8006, "sn": 12, "amount": -5, "big": 2 ** 63,
                                            "price": 1.5, "tag": "t", "items": [{"type": "file", "data": "eA==", "sn": 1}],
                                            "sns": [1, 2], "meta": {"k": "v"}, "raw": [None, {}]}))
    put("api_request", "wrong", '{"sn": -1, "denomination": 300, "items": {"type": 1}}')
    put("api_request", "null", "null")
    put("api_request", "trailing", '{"name":"a/../b"} {"x":1}')
    put("api_import", "items", '{"name":"Default","items":[{"type":"inline","data":"CQEABgAAAAE="},'
        '{"type":"file","data":"/tmp/x.bin"},{"type":"suspect"}],"tag":"t"}')
    put("api_import", "bad", '{"name":"","items":[{"type":"zip","data":"@@"}]}')
    # the first byte picks the text: 0 version, 1 e-mail, 2 base64 path, 3 path spelling
    put("api_texts", "version", b"\x0024.12.0-beta.11+build.7")
    put("api_texts", "version_bad", b"\x00v24.11.20\n")
    put("api_texts", "email", b"\x01me.you+x@mail.zelmark.test")
    put("api_texts", "email_bad", b"\x01a@b@zelmark..test")
    put("api_texts", "base64", b"\x02L3RtcC9hLy4vYg==")
    put("api_texts", "base64_bad", b"\x02L3Rt!A=")
    put("api_texts", "path", b"\x03//tmp/./a//b/../c/.")
    chat_corpus()


def chat_reply(status, body, idx=0):
    """A chat server's reply: the 12-byte header (server index, status, echo byte, length) and the body."""
    h = bytearray(12)
    h[0] = idx
    h[2] = status
    h[6] = 0x5C
    n = 12 + len(body)
    h[9:12] = bytes([n >> 16 & 0xFF, n >> 8 & 0xFF, n & 0xFF])
    return bytes(h) + body


def chat_replies(which, count, replies):
    """The chat_replies input: the parser, the coin count, then 25 (error code, length, bytes)."""
    out = bytearray([which, count])
    for r in replies:
        out += bytes([(len(r) >> 4) << 2, len(r) & 15]) + r
    return bytes(out)


def chat_corpus():
    secret = "0123456789abcdef" * 2
    put("chat_contacts", "three", "alice *** 5 *** %s\nbob *** 7 *** %s\ncarol *** 0 *** %s\n" % (secret, secret, secret))
    put("chat_contacts", "damaged", "broken %s\r\n  dave *** +9 *** x  \nx *** y *** z\n\neve *** -1 *** %s" % (secret, secret))
    counts = [0] * 25
    counts[2] = 3
    put("chat_versions", "ledger", json.dumps({"total_tokens_used": 3, "tokens_used": counts}, separators=(",", ":")))
    put("chat_versions", "short", '{"total_tokens_used":3,"tokens_used":[1,2]}')
    put("chat_versions", "null", '{"tokens_used":null}')
    put("chat_versions", "big", '{"tokens_used":[9223372036854775807,-9223372036854775808,1.5]}')
    put("chat_conversation", "two", b"\x05" + b"1700000000 O 0 aGVsbG8= 0\n1700000001 I 3 d29ybGQ= 2\n")
    put("chat_conversation", "damaged", b"\x04" + b"x O 0 aGVsbG8= 0\n1700000001 I 3 @@ 2\n  -5 I 99 d29ybGQ= 2  \n1 I 1 d29ybGQ= 2")
    put("chat_seeds", "txt", b"\x01" + b"\x00".join(b"%d 127.0.0.1:%d %d" % (i, 40000 + i, 40100 + i) for i in range(25)))
    put("chat_seeds", "txt_bad", b"\x01" + b"\x00".join([b"25 127.0.0.1:1 2", b"x 1.2.3.4:5 6", b"3 ::1:5 6", b"4 [::1]:0 1"]))
    put("chat_seeds", "cache", b"\x00" + b"".join(b"127.0.0.1:%d %d\n" % (40000 + i, 40100 + i) for i in range(25)))
    put("chat_seeds", "cache_bad", b"\x00" + b"127.0.0.1:1 x\n")
    poll = chat_reply(250, bytes([0, 0, 0, 7, 0, 0, 5, 0, 3]))
    put("chat_replies", "poll", chat_replies(0, 0, [poll] * 25))
    get = chat_reply(250, bytes([0, 1, 0, 0, 5, 0, 0, 0, 7, 0x65, 0x90, 0, 0, 0, 0]) + b"abc")
    put("chat_replies", "get", chat_replies(0, 1, [get] * 25))
    ai = chat_reply(250, bytes([0, 0, 0, 9, 0, 0, 5, 0, 4, 0, 1]))
    put("chat_replies", "ai_poll", chat_replies(0, 0, [ai] * 25))
    put("chat_replies", "freeid", chat_replies(1, 0, [chat_reply(250, bytes(range(16)))] * 25))
    put("chat_replies", "detect", chat_replies(2, 9, [chat_reply(243, bytes([0xA5, 0x01]))] * 13 + [chat_reply(241, b"")] * 12))
    put("chat_replies", "ticket", chat_replies(3, 3, [chat_reply(243, b"\x12\x34\x56\x78\x05")] * 25))
    put("chat_replies", "fix2", chat_replies(4, 1, [chat_reply(243, b"\x01")] + [chat_reply(242, b"")] * 24))
    put("chat_replies", "echo", chat_replies(5, 0, [chat_reply(250, b"")] * 25))
    # ctl: bits 0-2 set the index, echo byte and length; the high nibble leaves bytes for the extra reads
    put("chat_tcp_reply", "ticket_mixed", bytes([0x27, 3, 9]) + chat_reply(243, b"\x12\x34\x56\x78", 3) + b"\xA5\x01")
    put("chat_tcp_reply", "detect_mixed", bytes([0x2F, 4, 9]) + chat_reply(243, b"", 4) + b"\xA5\x01")
    put("chat_tcp_reply", "short", bytes([0x07, 5, 0]) + chat_reply(241, b"", 5)[:10])
    put("chat_tcp_reply", "ticket_later", bytes([0x47, 6, 0]) + chat_reply(241, b"", 6) + b"\x01\x02\x03\x04")
    # mode 0: raw frame bytes after the handshake; 1: one binary frame of the bytes; 2: the handshake answer
    put("chat_ws_reply", "frame", bytes([1, 2]) + chat_reply(241, b"", 2))
    put("chat_ws_reply", "raw", bytes([0, 3, 0x82, 13]) + chat_reply(241, b"x", 3))
    put("chat_ws_reply", "fragments", bytes([0, 3, 0x02, 5]) + b"abcde" + bytes([0x80, 7]) + b"fghijkl")
    put("chat_ws_reply", "close", bytes([0, 3, 0x88, 2, 0x03, 0xE8]))
    put("chat_ws_reply", "handshake", bytes([2, 1]) + b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")


main()
