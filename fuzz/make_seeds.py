#!/usr/bin/env python3
"""Writes the generated seed inputs of the archive harnesses (fuzz_zip, fuzz_tar_gz) into
fuzz/seeds/<harness>/, hostile ones included. The output is deterministic: fixed times and
owners.
The other harnesses' seeds are small text files kept as they are.
Usage: fuzz/make_seeds.py"""

import gzip
import io
import os
import stat
import tarfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
STAMP = (2026, 1, 2, 3, 4, 6)
MTIME = 1767323046


def write(folder, name, data):
    path = os.path.join(HERE, folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as out:
        out.write(data)


# ---- zip -------------------------------------------------------------------------------

def zip_bytes(entries, method=zipfile.ZIP_DEFLATED):
    """entries: (name, data or None for a folder, unix mode or None, create_system)."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", method) as archive:
        for name, data, mode, system in entries:
            info = zipfile.ZipInfo(name, STAMP)
            info.create_system = system
            info.compress_type = method
            if mode is not None:
                info.external_attr = (mode << 16) if system == 3 else mode
            archive.writestr(info, b"" if data is None else data)
    return buffer.getvalue()


UNIX, DOS = 3, 0
FILE, LINK, DIR = stat.S_IFREG, stat.S_IFLNK, stat.S_IFDIR


def zip_seeds():
    write("seeds/fuzz_zip", "plain.zip", zip_bytes([
        ("docs/", None, DIR | 0o755, UNIX),
        ("run.sh", b"#!/bin/sh\nexec ./bin/Game.x86_64\n", FILE | 0o755, UNIX),
        ("bin/Game.x86_64", b"\x7fELF game", FILE | 0o755, UNIX),
        ("docs/readme.txt", b"read me\n", FILE | 0o644, UNIX),
        ("data/empty.dat", b"", None, UNIX),
    ]))
    write("seeds/fuzz_zip", "links.zip", zip_bytes([
        ("lib/libgame.so.1", b"library", FILE | 0o644, UNIX),
        ("lib/libgame.so", b"libgame.so.1", LINK | 0o777, UNIX),
        ("lib/up", b"../../lib/x", LINK | 0o777, UNIX),
        ("escape", b"../../../canary", LINK | 0o777, UNIX),
        ("escape/evil.txt", b"through the link", FILE | 0o644, UNIX),
        ("run.sh", b"../../../canary/run.sh", LINK | 0o777, UNIX),
        ("absolute", b"/etc/passwd", LINK | 0o777, UNIX),
        ("deep", b"/".join([b".."] * 9) + b"/x", LINK | 0o777, UNIX),
    ]))
    write("seeds/fuzz_zip", "names.zip", zip_bytes([
        ("../evil.txt", b"climbs out", FILE | 0o644, UNIX),
        ("a/../b.txt", b"b", FILE | 0o644, UNIX),
        ("docs\\readme.txt", b"backslash", FILE | 0o644, UNIX),
        ("/absolute.txt", b"root", FILE | 0o644, UNIX),
        ("C:/drive.txt", b"drive", FILE | 0o644, UNIX),
        (".zorvane.json", b"{}", FILE | 0o644, UNIX),
        (".zorvane-files.json", b"{}", FILE | 0o644, UNIX),
        ("docs/.zorvane.json", b"kept", FILE | 0o644, UNIX),
        ("same.txt", b"first", FILE | 0o644, UNIX),
        ("same.txt", b"second", FILE | 0o644, UNIX),
    ]))
    write("seeds/fuzz_zip", "modes.zip", zip_bytes([
        ("setuid", b"suid", FILE | 0o4755, UNIX),
        ("readonly", b"ro", FILE | 0o400, UNIX),
        ("fifo", b"", stat.S_IFIFO | 0o644, UNIX),
        ("dos.exe", b"dos", 0x01, DOS),
        ("dosdir/", None, 0x10, DOS),
        ("plain", b"no attributes", None, DOS),
    ]))
    write("seeds/fuzz_zip", "bzip2.zip", zip_bytes([
        ("game/start", b"start" * 100, FILE | 0o755, UNIX),
    ], zipfile.ZIP_BZIP2))
    write("seeds/fuzz_zip", "stored.zip", zip_bytes([
        ("Game.app/Contents/MacOS/game", b"mac", FILE | 0o755, UNIX),
        ("tools.sh/", None, DIR | 0o755, UNIX),
    ], zipfile.ZIP_STORED))
    # More than 1000 times its size once unpacked.
    write("seeds/fuzz_zip", "bomb-bzip2.zip", zip_bytes([
        ("zeros.bin", bytes(64 * 1024 * 1024), FILE | 0o644, UNIX),
    ], zipfile.ZIP_BZIP2))


# ---- tar.gz ----------------------------------------------------------------------------

def tar_info(name, kind=tarfile.REGTYPE, mode=0o644, link="", size=0):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.linkname = link
    info.size = size
    info.mtime = MTIME
    info.uid = info.gid = 1000
    info.uname = info.gname = "game"
    return info


def tar_gz_bytes(entries, fmt=tarfile.GNU_FORMAT):
    """entries: (name, kind, mode, data or link target)."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=fmt) as archive:
        for name, kind, mode, payload in entries:
            if kind == tarfile.REGTYPE:
                info = tar_info(name, kind, mode, size=len(payload))
                archive.addfile(info, io.BytesIO(payload))
            elif kind in (tarfile.SYMTYPE, tarfile.LNKTYPE):
                archive.addfile(tar_info(name, kind, mode, link=payload))
            else:
                archive.addfile(tar_info(name, kind, mode))
    return gzip.compress(raw.getvalue(), mtime=0)


REG, SYM, HARD, DIRT = tarfile.REGTYPE, tarfile.SYMTYPE, tarfile.LNKTYPE, tarfile.DIRTYPE


def tar_seeds():
    write("seeds/fuzz_tar_gz", "plain.tar.gz", tar_gz_bytes([
        ("Game-1.0/", DIRT, 0o755, b""),
        ("Game-1.0/game", REG, 0o755, b"\x7fELF game"),
        ("Game-1.0/data/level.dat", REG, 0o644, b"level" * 20),
        ("Game-1.0/lib/libgame.so.1", REG, 0o644, b"library"),
        ("Game-1.0/lib/libgame.so", SYM, 0o777, "libgame.so.1"),
        ("Game-1.0/data/copy.dat", HARD, 0o644, "Game-1.0/data/level.dat"),
        ("./Game-1.0/./readme.txt", REG, 0o644, b"read me"),
    ]))
    # Each ends with a write through a link out of the folder, which must be refused.
    write("seeds/fuzz_tar_gz", "escape.tar.gz", tar_gz_bytes([
        ("run.sh", SYM, 0o777, "../../../canary/run.sh"),
        ("outside", HARD, 0o644, "../canary/keep.txt"),
        ("rooted", HARD, 0o644, "/etc/passwd"),
        ("../climb.txt", REG, 0o644, b"climbs out"),
        ("/rooted.txt", REG, 0o644, b"leading slash ignored"),
        ("escape", SYM, 0o777, "../../../canary"),
        ("escape/evil.txt", REG, 0o644, b"through the link"),
    ]))
    write("seeds/fuzz_tar_gz", "escape-absolute.tar.gz", tar_gz_bytes([
        ("absolute", SYM, 0o777, "/tmp"),
        ("absolute/evil.txt", REG, 0o644, b"through the link"),
    ]))
    write("seeds/fuzz_tar_gz", "special.tar.gz", tar_gz_bytes([
        ("setuid", REG, 0o4755, b"runs as its owner"),
        ("setgid-dir/", DIRT, 0o2755, b""),
        ("setgid-dir/file", REG, 0o2644, b"runs as its group"),
        ("fifo", tarfile.FIFOTYPE, 0o644, b""),
        ("char", tarfile.CHRTYPE, 0o644, b""),
        ("block", tarfile.BLKTYPE, 0o644, b""),
        ("locked/", DIRT, 0o000, b""),
        ("locked/inside", REG, 0o000, b"no permissions"),
    ]))
    write("seeds/fuzz_tar_gz", "replace.tar.gz", tar_gz_bytes([
        ("same", REG, 0o644, b"first"),
        ("same", REG, 0o600, b"second"),
        ("link", SYM, 0o777, "same"),
        ("link", REG, 0o644, b"a file where a link was"),
        ("file-then-dir", REG, 0o644, b"file"),
        ("file-then-dir/", DIRT, 0o755, b""),
    ]))
    write("seeds/fuzz_tar_gz", "pax.tar.gz", tar_gz_bytes([
        ("long/" + "n" * 120 + "/start.sh", REG, 0o644, b"#!/bin/sh\n"),
        ("unicode/\u00e9t\u00e9.txt", REG, 0o644, b"summer"),
    ], tarfile.PAX_FORMAT))
    # A name holding a backslash: listed as "dir/name.txt", a file that does not exist.
    write("seeds/fuzz_tar_gz", "backslash-name.tar.gz", tar_gz_bytes([
        ("dir\\name.txt", REG, 0o644, b"backslash"),
    ]))
    # A name that is not UTF-8: listed (and chosen as the executable) with U+FFFD in its
    # place, a file that does not exist.
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT, encoding="utf-8",
                      errors="surrogateescape") as archive:
        archive.addfile(tar_info("game-\udce9t\udce9.x86_64", REG, 0o755, size=4), io.BytesIO(b"game"))
    write("seeds/fuzz_tar_gz", "invalid-utf8-name.tar.gz", gzip.compress(raw.getvalue(), mtime=0))
    # More than 1000 times its size once unpacked (gzip reaches about 1030:1 on zeros).
    write("seeds/fuzz_tar_gz", "zeros-ratio.tar.gz", tar_gz_bytes([
        ("zeros.bin", REG, 0o644, bytes(60 * 1024 * 1024)),
    ]))


def sparse_seed():
    """A GNU sparse entry (old format): 64 MiB declared, one byte of data."""
    header = bytearray(512)

    def put(offset, length, text):
        data = text.encode() if isinstance(text, str) else text
        header[offset:offset + len(data)] = data

    real_size = 64 * 1024 * 1024
    put(0, 100, "sparse.bin")
    put(100, 8, "0000644\0")
    put(108, 8, "0001750\0")
    put(116, 8, "0001750\0")
    put(124, 12, "%011o\0" % 512)
    put(136, 12, "%011o\0" % MTIME)
    put(156, 1, "S")
    put(257, 8, "ustar  \0")
    # One map entry: 512 bytes of data at the end of the file.
    put(386, 12, "%011o\0" % (real_size - 512))
    put(398, 12, "%011o\0" % 512)
    put(483, 12, "%011o\0" % real_size)
    put(148, 8, " " * 8)
    checksum = sum(header)
    put(148, 8, "%06o\0 " % checksum)
    body = bytes(header) + b"x" * 512 + bytes(1024)
    write("seeds/fuzz_tar_gz", "sparse.tar.gz", gzip.compress(body, mtime=0))


if __name__ == "__main__":
    zip_seeds()
    tar_seeds()
    sparse_seed()
