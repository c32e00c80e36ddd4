"""Runs the C program on a fresh fixture twice and checks the payload it read against
the pattern's digest computed with hashlib."""
import hashlib
import os
import subprocess
import sys
import tempfile

program = sys.argv[1]
expected = hashlib.sha256(bytes(i % 256 for i in range(262144))).hexdigest()
with tempfile.TemporaryDirectory() as tmp:
    drive = os.path.join(tmp, "drive")
    for run in range(2):
        out = os.path.join(tmp, f"payload-{run}.bin")
        done = subprocess.run([program, drive, out], capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            sys.exit(f"run {run}: exit {done.returncode}: {done.stderr}")
        if "entry payload.bin 262144 1" not in done.stdout.splitlines():
            sys.exit(f"run {run}: root listing was {done.stdout!r}")
        with open(out, "rb") as f:
            got = hashlib.sha256(f.read()).hexdigest()
        if got != expected:
            sys.exit(f"run {run}: payload digest {got}, expected {expected}")
print("ok")
