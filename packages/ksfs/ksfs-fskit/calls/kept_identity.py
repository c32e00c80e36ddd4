"""Prints the kept identity of a journal folder's kept files, as 64 hexadecimal digits,
computed from the files themselves: per repository folder of state/local, the XOR of
one SHA-256 per file (its path components, size, modification time and inode), folded
by folder name into the identity. Folders are taken in reverse name order, which must
not matter."""
import hashlib
import os
import struct
import sys


def u64(value):
    return struct.pack("<Q", value & 0xFFFFFFFFFFFFFFFF)


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def folder_digest(folder):
    digest = bytes(32)
    files = 0
    for top, dirs, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            st = os.lstat(path)
            parts = os.path.relpath(path, folder).split(os.sep)
            data = b"".join(u64(len(p.encode())) + p.encode() for p in parts)
            data += u64(st.st_size) + u64(st.st_mtime_ns // 1_000_000_000) + u64(st.st_mtime_ns % 1_000_000_000)
            data += u64(st.st_ino)
            digest = xor(digest, hashlib.sha256(data).digest())
            files += 1
    return digest, files


local = os.path.join(sys.argv[1], "state", "local")
identity = bytes(32)
for name in sorted(os.listdir(local), reverse=True):
    digest, files = folder_digest(os.path.join(local, name))
    if files == 0:
        continue
    encoded = name.encode()
    identity = xor(identity, hashlib.sha256(u64(len(encoded)) + encoded + digest).digest())
print(identity.hex())
