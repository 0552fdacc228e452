#!/usr/bin/env python3
"""The outbox checks' own parts: a checker that missed a lost, forged or
reordered post, or a receiver whose modes did not do what they say, would
let the crash and disk checks pass on a broken outbox."""

import hashlib
import hmac
import json
import socket
import time
import unittest
import urllib.error
import urllib.request

from harness import KEY, RESOURCE, Receiver, check_posts


def post(seq, answer=200, key=None, body=None, stamp="1797000000", signature=None, ikey=None):
    body = body if body is not None else json.dumps({"Code": str(seq)}).encode()
    digest = hmac.new(KEY.encode(), stamp.encode() + b"." + body, hashlib.sha256).hexdigest()
    return {"path": "/" + RESOURCE, "body": body, "answer": answer, "headers": {
        "idempotency-key": ikey or f"{seq:08X}-0000-4000-8000-000000000000",
        "x-callerid-sequence": str(seq), "x-callerid-timestamp": stamp,
        "x-callerid-signature": signature or "sha256=" + digest}}


class CheckPostsTest(unittest.TestCase):
    def test_cases(self):
        other_body = post(2, body=b'{"Code": "other"}')
        cases = [
            # name, posts, expected figures subset, expected fault text or None
            ("all delivered", [post(1), post(2), post(3)],
             {"accepted": 3, "lost": 0, "duplicates": 0}, None),
            ("a resend after a crash is a duplicate", [post(1), post(2), post(2), post(3)],
             {"lost": 0, "duplicates": 1}, None),
            ("a gap is a loss", [post(1), post(3)], {"lost": 1}, "never delivered: [2]"),
            ("the highest only failed is a loss", [post(1), post(2, answer=503)], {"lost": 1},
             "never delivered: [2]"),
            ("a hung post is not a delivery", [post(1, answer=None)], {"lost": 1}, "never"),
            ("forged signature", [post(1, signature="sha256=" + "0" * 64)], {}, "does not verify"),
            ("body not JSON", [post(1, body=b"{broken")], {}, "not JSON"),
            ("one key, two bodies", [post(2, answer=503), other_body, post(1)], {},
             "another sequence number or body"),
            ("one sequence, two keys", [post(1), post(1, ikey="FFFFFFFF-0000-4000-8000-0000000000"
                                                               "00")], {}, "two keys"),
            ("first deliveries out of order", [post(2), post(1)], {}, "out of order"),
            ("a retry of an older one after newer is a duplicate, not disorder",
             [post(1), post(2), post(1)], {"duplicates": 1}, None),
        ]
        for name, posts, figures, fault in cases:
            with self.subTest(name):
                got, faults = check_posts(posts, KEY)
                for k, v in figures.items():
                    self.assertEqual(got[k], v, f"{k}: {got}")
                if fault is None:
                    self.assertEqual(faults, [])
                else:
                    self.assertTrue(any(fault in f for f in faults), faults)


class ReceiverModesTest(unittest.TestCase):
    def send(self, port, timeout=1.0):
        request = urllib.request.Request(f"http://127.0.0.1:{port}/{RESOURCE}", data=b"{}",
                                         method="POST")
        try:
            with urllib.request.urlopen(request, timeout=timeout) as r:
                return r.status
        except urllib.error.HTTPError as e:
            return e.code
        except urllib.error.URLError as e:
            return type(e.reason).__name__
        except (socket.timeout, TimeoutError):
            return "timeout"

    def test_modes(self):
        receiver = Receiver(mode="200", hang_s=1.5)
        try:
            for mode, expected, answer in [("200", 200, 200), ("503", 503, 503),
                                           ("refuse", "ConnectionRefusedError", None),
                                           ("hang", "timeout", None), ("200", 200, 200)]:
                with self.subTest(mode):
                    receiver.set_mode(mode)
                    before = len(receiver.snapshot())
                    self.assertEqual(self.send(receiver.port, timeout=0.5), expected)
                    read = receiver.snapshot()[before:]
                    self.assertEqual([p["answer"] for p in read], [] if answer is None and
                                     mode == "refuse" else [answer])
        finally:
            receiver.stop()


if __name__ == "__main__":
    unittest.main()
