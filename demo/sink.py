#!/usr/bin/env python3
"""A tiny local stand-in for the outside services luma talks to, for the demo.

GET  /?format=json   answers {"ip": "127.0.0.1"} like a public-IP echo service
POST /heartbeat      prints the heartbeat and answers 204
POST /alert          prints the alert and answers 204
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Sink(BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"ip": "127.0.0.1"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        try:
            shown = json.dumps(json.loads(body), indent=2)
        except ValueError:
            shown = body
        kind = "alert" if self.path.startswith("/alert") else "heartbeat"
        print(f"[sink] {kind} received:\n{shown}", flush=True)
        self.send_response(204)
        self.end_headers()

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 18080
    ThreadingHTTPServer(("127.0.0.1", port), Sink).serve_forever()
