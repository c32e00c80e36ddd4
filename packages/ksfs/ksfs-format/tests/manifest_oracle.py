"""Independent content manifest of a file, from hashlib and cbor2.

Prints one line a chunk ("chunk DIGEST LENGTH"), one a segment ("segment ID"), then
"root HEX" and "content ID": 8 MiB chunks named by SHA-256, 128 chunks a segment, the
segment id a typed hash of the chunk list [[1, digest, length], ...], the root record
{0: 2, 1: 1, 2: total length, 3: [segment ids]} and the content id its typed hash.
"""
import hashlib
import struct
import sys

import cbor2

CHUNK = 8 * 1024 * 1024
SEGMENT = 128


def typed(tag, version, data):
    tag = tag.encode("ascii")
    framed = struct.pack(">I", len(tag)) + tag + struct.pack(">I", version) + struct.pack(">Q", len(data))
    return hashlib.sha256(framed + data).digest()


def main(path):
    chunks = []
    total = 0
    with open(path, "rb") as f:
        while True:
            block = f.read(CHUNK)
            if not block:
                break
            chunks.append((hashlib.sha256(block).digest(), len(block)))
            total += len(block)
    segments = []
    for start in range(0, len(chunks), SEGMENT):
        group = [[1, digest, length] for digest, length in chunks[start:start + SEGMENT]]
        segments.append(typed("ksfs.content-segment", 2, cbor2.dumps(group, canonical=True)))
    root = cbor2.dumps({0: 2, 1: 1, 2: total, 3: segments}, canonical=True)
    for digest, length in chunks:
        print("chunk", digest.hex(), length)
    for segment in segments:
        print("segment", segment.hex())
    print("root", root.hex())
    print("content", typed("ksfs.content-manifest", 2, root).hex())


if __name__ == "__main__":
    main(sys.argv[1])
