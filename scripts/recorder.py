#!/usr/bin/env python3
"""A local stand-in for the three remote services: answers every request with
200 and prints its request line, headers and body. Listens on 127.0.0.1 only.

  --port N       listen on port N (default: one the system picks), so the
                 recorder can be stopped and started again on the same port
  --port-file F  write the port it listens on to F
  --key K        the call log's signing key: each post that carries a
                 signature gets a line "signature: ok" or "signature: BAD ..."
"""
import argparse
import hashlib
import hmac
import http.server
import sys

TIMESTAMP_HEADER = "x-callerid-timestamp"
SIGNATURE_HEADER = "x-callerid-signature"


def signature_problem(key, headers, body):
    """None when the post's signature lines verify under `key`, else what is
    wrong. `headers` maps lower-case names to values; `body` is the bytes
    received."""
    stamp = headers.get(TIMESTAMP_HEADER)
    signature = headers.get(SIGNATURE_HEADER)
    if stamp is None or signature is None:
        return "not signed"
    if not stamp.isdigit():
        return f"timestamp is not a number of seconds: {stamp!r}"
    expected = "sha256=" + hmac.new(key.encode("utf-8"), stamp.encode("ascii") + b"." + body,
                                    hashlib.sha256).hexdigest()
    if not hmac.compare_digest(signature, expected):
        return f"signature {signature!r} does not verify (expected {expected!r})"
    return None


def make_handler(key):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def _record(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            print(f"--- {self.command} {self.path}", flush=True)
            for name, value in self.headers.items():
                print(f"{name}: {value}")
            print(body.decode("utf-8", "replace"), flush=True)
            headers = {k.lower(): v for k, v in self.headers.items()}
            if key and SIGNATURE_HEADER in headers:
                problem = signature_problem(key, headers, body)
                print("signature: ok" if problem is None else f"signature: BAD {problem}",
                      flush=True)
            reply = b"OK"
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

        do_GET = do_POST = _record

        def log_message(self, *args):
            pass

    return Handler


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--key", default="")
    args = parser.parse_args()
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(args.key))
    except OSError as e:
        print(f"recorder.py: cannot listen on 127.0.0.1:{args.port}: {e.strerror}", file=sys.stderr)
        sys.exit(1)
    if args.port_file:
        with open(args.port_file, "w") as f:
            f.write(str(server.server_address[1]))
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        sys.exit(0)


if __name__ == "__main__":
    main()
