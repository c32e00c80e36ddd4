"""Independent normal forms and comparison keys of names, from Python's unicodedata.

generate SEED COUNT: prints COUNT random names (hex of their UTF-8), each made of
characters assigned in this Python's Unicode version, weighted towards letters with
case, combining marks, Hangul and characters with compatibility or canonical mappings.
key: reads hex names from standard input and prints, for each, the hex of its NFC and
of its comparison key NFC(casefold(NFD(name))).
"""
import random
import sys
import unicodedata

POOLS = [
    (0x41, 0x7A), (0xC0, 0x24F), (0x300, 0x36F), (0x370, 0x3FF), (0x400, 0x4FF),
    (0x1E00, 0x1FFF), (0x2160, 0x2188), (0xAC00, 0xD7A3), (0x1100, 0x11FF), (0xFB00, 0xFB06),
    (0x10400, 0x1044F), (0x1D400, 0x1D7FF), (0x20, 0xFFFD),
]


def random_name(rng):
    chars = []
    while len(chars) < rng.randrange(1, 10):
        low, high = rng.choice(POOLS)
        c = chr(rng.randrange(low, high + 1))
        if unicodedata.category(c) not in ("Cn", "Cs", "Co"):
            chars.append(c)
    return "".join(chars)


def main():
    if sys.argv[1] == "generate":
        rng = random.Random(int(sys.argv[2]))
        for _ in range(int(sys.argv[3])):
            print(random_name(rng).encode("utf-8").hex())
        return
    for line in sys.stdin:
        name = bytes.fromhex(line.strip()).decode("utf-8")
        nfc = unicodedata.normalize("NFC", name)
        key = unicodedata.normalize("NFC", unicodedata.normalize("NFD", name).casefold())
        print(nfc.encode("utf-8").hex(), key.encode("utf-8").hex())


if __name__ == "__main__":
    main()
