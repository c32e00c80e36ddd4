"""Independent check of the canonical CBOR writer, built on cbor2.

check FILE: each line is a JSON value, a tab and the hexadecimal encoding that the
library wrote for it; every line must match cbor2's canonical encoding (floats: cbor2
without canonical shrinking, after the writer's own rules: map keys by UTF-8 length
then bytes, negative zero as positive zero) and must decode back to the value.

generate SEED COUNT: prints COUNT encodings of random values made here, in hex, for the
library's reader to accept and write back unchanged.
"""
import json
import math
import random
import sys

import cbor2


def key_order(key):
    raw = key.encode("utf-8")
    return (len(raw), raw)


def by_writer_rules(value):
    if isinstance(value, float):
        return 0.0 if value == 0.0 else value
    if isinstance(value, list):
        return [by_writer_rules(v) for v in value]
    if isinstance(value, dict):
        return {k: by_writer_rules(value[k]) for k in sorted(value, key=key_order)}
    return value


def has_float(value):
    if isinstance(value, float):
        return True
    if isinstance(value, list):
        return any(has_float(v) for v in value)
    if isinstance(value, dict):
        return any(has_float(v) for v in value.values())
    return False


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return a == b


def check(path):
    failures = 0
    lines = 0
    with open(path, encoding="utf-8") as f:
        for line in f:
            text, got = line.rstrip("\n").split("\t")
            value = json.loads(text)
            expected = cbor2.dumps(by_writer_rules(value)).hex()
            if not has_float(value):
                canonical = cbor2.dumps(value, canonical=True).hex()
                if canonical != expected:
                    print("oracle disagrees with itself:", text, canonical, expected)
                    failures += 1
            if got != expected:
                print("mismatch:", text, "library", got, "cbor2", expected)
                failures += 1
            elif not same(cbor2.loads(bytes.fromhex(got)), by_writer_rules(value)):
                print("does not decode back:", text)
                failures += 1
            lines += 1
    print(f"{lines} values checked, {failures} failures")
    return 1 if failures or lines == 0 else 0


def random_text(rng):
    chars = []
    for _ in range(rng.randrange(0, 12)):
        pick = rng.random()
        if pick < 0.5:
            chars.append(chr(rng.randrange(0x20, 0x7F)))
        elif pick < 0.8:
            chars.append(chr(rng.randrange(0x80, 0xD800)))
        else:
            chars.append(chr(rng.randrange(0xE000, 0x110000)))
    return "".join(chars)


INTS = [0, 1, 23, 24, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**63 - 1,
        -1, -24, -25, -256, -257, -65537, -(2**32), -(2**32) - 1, -(2**63)]


def random_value(rng, depth):
    kind = rng.randrange(0, 8 if depth < 5 else 6)
    if kind == 0:
        return None
    if kind == 1:
        return rng.random() < 0.5
    if kind == 2:
        return rng.choice(INTS) if rng.random() < 0.5 else rng.randrange(-(2**63), 2**63)
    if kind == 3:
        while True:
            x = rng.choice([rng.uniform(-1e6, 1e6), rng.random(), 1.5, 65504.0, 1e300, 5e-324,
                            cbor2.loads(b"\xfb" + rng.randbytes(8))])
            if math.isfinite(x):
                return 0.0 if x == 0.0 else x
    if kind in (4, 5):
        return random_text(rng)
    if kind == 6:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))]
    return {random_text(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(0, 5))}


def generate(seed, count):
    rng = random.Random(seed)
    for _ in range(count):
        value = random_value(rng, 0)
        if has_float(value):
            print(cbor2.dumps(by_writer_rules(value)).hex())
        else:
            print(cbor2.dumps(value, canonical=True).hex())
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "check":
        sys.exit(check(sys.argv[2]))
    sys.exit(generate(int(sys.argv[2]), int(sys.argv[3])))
