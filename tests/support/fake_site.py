#!/usr/bin/python3
"""A stand-in for the product website: HTTPS on 127.0.0.1 with a certificate from a test CA.

Answers are scripted per path in <dir>/script.json, read again for every request, so a test
changes them while the double runs (write a new file and rename it over the old one):

  {"/api/v1/me": {"status": 200, "body": {"data": {"user": {"name": "A"}}}},
   "/api/v1/device/token": [{"status": 400, "body": {"code": "authorization_pending"}},
                            {"status": 200, "body": {"data": {"access_token": "vtb_x"}}}]}

A list answers its steps in turn and repeats the last one. A step may hold:
  status   the status (200 by default)
  headers  an object of answer headers
  body     a JSON value sent as JSON
  raw      a text sent as it is (non-JSON answers)
  size     a body of this many bytes of "a" (over-size answers)
  file     a path: the body is that file's bytes, sent in pieces (packages)
  delay    seconds to wait before answering
  trickle  {"bytes": n, "every": seconds}: the body sent n bytes at a time
  cut      true: announce the whole body, send half of it and close
  no_length true: no Content-Length; the body ends when the connection closes
  hold     a name: the answer waits until the file <dir>/release-<name> exists
A path with no script answers 404 {"code": "not_found"}.

Every request is logged to <dir>/log.jsonl as one JSON object per line: method, path, query,
headers (names in lower case), body (text) and body_b64 (the exact bytes); a held request is logged once more with
"held": true when it starts to wait. The double writes its port to <dir>/port when ready.
"""
import argparse
import base64
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time
import urllib.parse

LOG_LOCK = threading.Lock()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    if args.host not in ("127.0.0.1", "::1"):
        sys.exit("the website double listens on loopback only")
    folder = args.dir
    counters = {}
    counters_lock = threading.Lock()

    def log(entry):
        with LOG_LOCK:
            with open(os.path.join(folder, "log.jsonl"), "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def step_for(path):
        try:
            with open(os.path.join(folder, "script.json"), encoding="utf-8") as f:
                script = json.load(f)
        except (OSError, ValueError):
            script = {}
        entry = script.get(path)
        if entry is None:
            return {"status": 404, "body": {"code": "not_found"}}
        if isinstance(entry, list):
            with counters_lock:
                n = counters.get(path, 0)
                counters[path] = n + 1
            return entry[min(n, len(entry) - 1)] if entry else {"status": 404}
        return entry

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def handle_any(self):
            url = urllib.parse.urlsplit(self.path)
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            entry = {
                "method": self.command,
                "path": url.path,
                "query": url.query,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace"),
                "body_b64": base64.b64encode(body).decode("ascii"),
            }
            step = step_for(url.path)
            if step.get("hold"):
                log(dict(entry, held=True))
                release = os.path.join(folder, "release-" + step["hold"])
                while not os.path.exists(release):
                    time.sleep(0.01)
            log(entry)
            if step.get("delay"):
                time.sleep(float(step["delay"]))
            if "raw" in step:
                payload = step["raw"].encode("utf-8")
                ctype = "text/plain"
            elif "file" in step:
                payload = None
                ctype = "application/octet-stream"
            elif "size" in step:
                payload = b"a" * int(step["size"])
                ctype = "application/json"
            elif "body" in step:
                payload = json.dumps(step["body"]).encode("utf-8")
                ctype = "application/json"
            else:
                payload = b""
                ctype = "application/json"
            self.send_response(int(step.get("status", 200)))
            headers = {"Content-Type": ctype}
            headers.update(step.get("headers", {}))
            for k, v in headers.items():
                self.send_header(k, v)
            length = os.path.getsize(step["file"]) if payload is None else len(payload)
            if not step.get("no_length"):
                self.send_header("Content-Length", str(length))
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                if payload is None:
                    with open(step["file"], "rb") as f:
                        sent = 0
                        limit = length // 2 if step.get("cut") else length
                        while sent < limit:
                            chunk = f.read(min(1 << 20, limit - sent))
                            if not chunk:
                                break
                            self.wfile.write(chunk)
                            sent += len(chunk)
                    self.wfile.flush()
                    if step.get("cut"):
                        self.connection.shutdown(socket.SHUT_RDWR)
                elif step.get("cut"):
                    self.wfile.write(payload[: len(payload) // 2])
                    self.wfile.flush()
                    self.connection.shutdown(socket.SHUT_RDWR)
                elif step.get("trickle"):
                    n = max(1, int(step["trickle"].get("bytes", 1)))
                    every = float(step["trickle"].get("every", 0.1))
                    for i in range(0, len(payload), n):
                        self.wfile.write(payload[i:i + n])
                        self.wfile.flush()
                        time.sleep(every)
                else:
                    self.wfile.write(payload)
            except OSError:
                pass
            self.close_connection = True

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        address_family = socket.AF_INET6 if ":" in args.host else socket.AF_INET

    server = Server((args.host, args.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    port_file = os.path.join(folder, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
