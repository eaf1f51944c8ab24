"""A host process for the tests: loads a deliverable through acqdrv and runs
the calls it is sent, one JSON line in, one JSON line out. A library loads
once per process, so every configuration gets a process of its own.

Requests:  {"op": "load", "kwargs": {...}}
           {"op": "call", "name": "ead", "args": [0]}      a Driver method
           {"op": "raw", "name": "EAD", "args": [8]}       a bound C function
Answers:   {"ok": value} or {"error": {"type", "message", "attrs"}}
"""

import ctypes
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
import acqdrv  # noqa: E402

ERROR_ATTRS = ("function", "arguments", "result", "sent", "channel", "reply_value", "reply_text")


def to_json(value):
    if isinstance(value, bytes):
        return {"bytes": value.hex()}
    if isinstance(value, ctypes._Pointer):
        return {"address": ctypes.addressof(value.contents), "value": value[0]}
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    return value


def describe(driver):
    return {"module": driver.module, "path": driver.path, "port": driver.port, "port_index": driver.port_index}


def serve(requests, answers):
    driver = None
    for line in requests:
        request = json.loads(line)
        try:
            if request["op"] == "load":
                driver = acqdrv.load(**request.get("kwargs", {}))
                result = describe(driver)
            elif request["op"] == "call":
                result = getattr(driver, request["name"])(*request.get("args", []))
            elif request["op"] == "raw":
                result = getattr(driver.raw, request["name"])(*request.get("args", []))
            else:
                raise ValueError("unknown op %r" % request["op"])
            answer = {"ok": to_json(result)}
        except Exception as e:  # every failure goes back to the test, which decides
            attrs = {k: to_json(getattr(e, k)) for k in ERROR_ATTRS if hasattr(e, k)}
            answer = {"error": {"type": type(e).__name__, "message": str(e), "attrs": attrs}}
        answers.write(json.dumps(answer) + "\n")
        answers.flush()


if __name__ == "__main__":
    serve(sys.stdin, sys.stdout)
