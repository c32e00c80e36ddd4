#!/usr/bin/env python3
"""Checks one crash-report body: only the listed fields, scrubbed as the reporter must.
Usage: check_event.py BODY THREAD LOCATION_PREFIX [ENVIRONMENT]  (THREAD "-" when no thread tag;
ENVIRONMENT "staging" when not given)"""
import json
import sys

body_path, thread, location_prefix = sys.argv[1], sys.argv[2], sys.argv[3]
environment = sys.argv[4] if len(sys.argv) > 4 else "staging"
raw = open(body_path, "rb").read()
assert b"Bearer" not in raw and b"abc\"" not in raw, "the message reached the report"
event = json.loads(raw)
assert list(event) == ["event_id", "timestamp", "level", "platform", "release", "environment", "sdk",
                       "contexts", "tags", "exception"], list(event)
assert event["level"] == "fatal"
assert event["release"] == "ksd@0.1.0+401"
assert event["environment"] == environment, event["environment"]
assert len(event["event_id"]) == 32
assert event["sdk"]["integrations"] == [] and event["sdk"]["packages"] == []
assert set(event["contexts"]) <= {"os", "device", "runtime"}
tags = event["tags"]
assert tags["panic.location"].startswith(location_prefix), tags
if thread == "-":
    assert set(tags) == {"panic.location"}, tags
else:
    assert tags == {"panic.location": tags["panic.location"], "thread": thread}, tags
values = event["exception"]["values"]
assert len(values) == 1
exception = values[0]
assert list(exception) == ["type", "value", "mechanism", "stacktrace"], list(exception)
assert exception["type"] == "panic" and exception["value"] == "panic"
assert exception["mechanism"] == {"type": "panic", "handled": False}
stack = exception["stacktrace"]
assert stack["registers"] == {}
frames = stack["frames"]
assert frames, "no frames"
allowed = {"function", "module", "filename", "lineno", "colno", "in_app", "instruction_addr"}
std_headers = "/usr/include/c++/"
for frame in frames:
    assert set(frame) <= allowed, frame
    name = frame.get("filename", "")
    assert not name.startswith("/") or name.startswith(std_headers), frame
    assert "/" not in frame.get("module", ""), frame
assert any(f.get("in_app") for f in frames), "no frame of the repository"
assert any("thrower" in f.get("function", "") for f in frames), "the throwing function is missing"
print("ok")
