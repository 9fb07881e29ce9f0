"""The end-to-end freshness stamp of a command, as the vehicle reads it
(the C++ side is common/fresh_stamp.h; this is the same wire format).

The vehicle's probes on dev_probe/<ID> carry {"token":N}. A command proves
how old its input is by a member added to its head:

    "fresh": {"token": N, "sent": MS, "clock": "TAG"}

N the newest token heard before the input was taken, MS this process's
CLOCK_MONOTONIC_RAW in milliseconds when it was taken, TAG a random name of
this process's clock (1 to 32 characters).
"""
import json
import os
import time

CLOCK = os.urandom(8).hex()  # new for every operator process


def operator_ms():
    return time.clock_gettime_ns(time.CLOCK_MONOTONIC_RAW) // 1000000


def token_of(payload):
    """The token of a probe's payload, or None."""
    try:
        token = json.loads(payload).get("token")
    except (ValueError, AttributeError):
        return None
    if isinstance(token, int) and not isinstance(token, bool) and 0 <= token <= 0xFFFFFFFF:
        return token
    return None


def stamped(message, token, sent_ms):
    """message (a dict with a head) with the proof added to its head."""
    head = dict(message["head"])
    head["fresh"] = {"token": token, "sent": sent_ms, "clock": CLOCK}
    return {**message, "head": head}
