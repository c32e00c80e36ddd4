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

        def control(line):
            service.stdin.write(json.dumps(line) + "\n")
            service.stdin.flush()
            return json.loads(service.stdout.readline())

        # A file written through the calls is published: the service holds it, and a
        # drive opened afresh reads the same bytes from it.
        written = os.urandom(100000)
        source = os.path.join(tmp, "written.bin")
        with open(source, "wb") as f:
            f.write(written)
        journal = os.path.join(tmp, "drives", "6F9619FF-8B86-D011-B42D-00C04FC964FF")
        os.makedirs(os.path.dirname(journal))
        published = run(["publish", journal, origin, token, "written.bin", source], "published 100000")
        for line in ("pending 0 failing 0 update 0 quota 0", "holds 0", "kept 0", "refusals 0",
                     "journal changes 0 kept 0 mounted 0"):
            if line not in published.splitlines():
                sys.exit(f"publish: {line!r} not in {published!r}")
        if not control({"node": "written.bin"}).get("node_id"):
            sys.exit("publish: the service holds no written.bin")
        back = os.path.join(tmp, "written-back.bin")
        run(["network", os.path.join(tmp, "fresh"), origin, token, "written.bin", back], "entry written.bin 100000 1")
        if digest(back) != hashlib.sha256(written).hexdigest():
            sys.exit("publish: the service's written.bin differs from what was written")

        # Another client's new file reaches a running drive's changes and listing.
        watcher = subprocess.Popen([program, "watch", os.path.join(tmp, "watching"), origin, token, "late.txt"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            lines = []
            for line in watcher.stdout:
                lines.append(line.rstrip("\n"))
                if line.startswith("ready"):
                    break
            control({"write": "late.txt", "text": "late"})
            rest, errors = watcher.communicate(timeout=30)
        finally:
            if watcher.poll() is None:
                watcher.kill()
                watcher.wait()
        lines += rest.splitlines()
        if watcher.returncode != 0:
            sys.exit(f"watch: exit {watcher.returncode}: {errors}")
        if "changed late.txt" not in lines or "entry late.txt 4 1" not in lines:
            sys.exit(f"watch: output was {lines!r}")
    finally:
        service.stdin.close()
        service.wait(timeout=10)
print("ok")
