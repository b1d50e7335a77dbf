#!/usr/bin/python3
"""A stand-in for the maker's device-registration service, for tests on loopback.

HTTPS; the panel POSTs to "/ms/dev/register" with the headers
  Content-Type: application/json
  Accept: application/json
  X-Gizwits-Application-Id: <application id>
  Authorization: <token>
and the body {"version":"0.1","data":{"mac":"<MAC>","pk":"<product key>"}} (one line, no blanks).
Each request is written as one JSON line to the events file, with the result of every check;
the answer is the text given with --reply (after --delay seconds), status 200.
"""

import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_BODY = 4096


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--keyfile", required=True)
    ap.add_argument("--ports", required=True, help="file that receives the port")
    ap.add_argument("--events", required=True)
    ap.add_argument("--app-id", required=True)
    ap.add_argument("--token", required=True)
    ap.add_argument("--pk", required=True)
    ap.add_argument("--mac", required=True)
    ap.add_argument("--reply", default='{"code":"200","data":"did-0001"}')
    ap.add_argument("--reply-size", type=int, default=0, help="answer with this many bytes of 'a'")
    ap.add_argument("--delay", type=float, default=0.0)
    args = ap.parse_args()
    lock = threading.Lock()
    expected_body = '{"version":"0.1","data":{"mac":"%s","pk":"%s"}}' % (args.mac, args.pk)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(min(length, MAX_BODY)).decode(errors="replace")
            names = [k.lower() for k in self.headers.keys()]
            order = [names.index(h) if h in names else -1 for h in
                     ("content-type", "accept", "x-gizwits-application-id", "authorization")]
            ev = {
                "method": "POST",
                "path": self.path,
                "path_ok": self.path == "/ms/dev/register",
                "content_type_ok": self.headers.get("Content-Type") == "application/json",
                "accept_ok": self.headers.get("Accept") == "application/json",
                "app_id_ok": self.headers.get("X-Gizwits-Application-Id") == args.app_id,
                "auth_ok": self.headers.get("Authorization") == args.token,
                "header_order_ok": -1 not in order and order == sorted(order),
                "body": body,
                "body_ok": body == expected_body,
            }
            with lock:
                with open(args.events, "a") as f:
                    f.write(json.dumps(ev) + "\n")
            if args.delay:
                time.sleep(args.delay)
            reply = ("a" * args.reply_size if args.reply_size else args.reply).encode()
            try:
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)
            except OSError:
                pass

        def do_GET(self):
            with lock:
                with open(args.events, "a") as f:
                    f.write(json.dumps({"method": "GET", "path": self.path}) + "\n")
            self.send_error(405)

    class Server(ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            with lock:
                with open(args.events, "a") as f:
                    f.write(json.dumps({"method": "", "error": str(sys.exc_info()[1])}) + "\n")

    httpd = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.keyfile)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True, do_handshake_on_connect=False)
    tmp = args.ports + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % httpd.server_address[1])
    os.rename(tmp, args.ports)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    time.sleep(600)
    return 0


if __name__ == "__main__":
    sys.exit(main())
