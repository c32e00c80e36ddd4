"""Runs ksfs-c on a fresh engine fixture twice and on a network drive over the
fake-file-service program, checking the bytes it read with hashlib."""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

program, fake = sys.argv[1], sys.argv[2]


def run(args, expect_entry):
    done = subprocess.run([program, *args], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        sys.exit(f"{args[0]}: exit {done.returncode}: {done.stderr}")
    if expect_entry not in done.stdout.splitlines():
        sys.exit(f"{args[0]}: root listing was {done.stdout!r}")
    return done.stdout


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


with tempfile.TemporaryDirectory() as tmp:
    pattern = hashlib.sha256(bytes(i % 256 for i in range(262144))).hexdigest()
    drive = os.path.join(tmp, "fixture")
    for n in range(2):
        out = os.path.join(tmp, f"payload-{n}.bin")
        run(["fixture", drive, out], "entry payload.bin 262144 1")
        if digest(out) != pattern:
            sys.exit(f"fixture run {n}: payload digest {digest(out)}, expected {pattern}")

    seed = os.path.join(tmp, "seed")
    os.makedirs(seed)
    body = os.urandom(300000)
    with open(os.path.join(seed, "data.bin"), "wb") as f:
        f.write(body)
    service_dir = os.path.join(tmp, "service")
    service = subprocess.Popen([fake, "--dir", service_dir, "--seed", seed], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    try:
        origin_file = os.path.join(service_dir, "origin")
        for _ in range(200):
            if os.path.exists(origin_file):
                break
            time.sleep(0.05)
        origin = open(origin_file).read().strip()
        token = open(os.path.join(service_dir, "token")).read().strip()
        # Another client's file is in the listing of a drive opened after it was made.
        service.stdin.write(json.dumps({"write": "other.txt", "text": "from elsewhere"}) + "\n")
        service.stdin.flush()
        service.stdout.readline()
        out = os.path.join(tmp, "data.bin")
        listing = run(["network", os.path.join(tmp, "drive"), origin, token, "data.bin", out],
                      "entry data.bin 300000 1")
        if "entry other.txt 14 1" not in listing.splitlines():
            sys.exit(f"network: root listing was {listing!r}")
        if digest(out) != hashlib.sha256(body).hexdigest():
            sys.exit("network: data.bin's bytes differ from the service's")
    finally:
        service.stdin.close()
        service.wait(timeout=10)
print("ok")
