#!/usr/bin/env python3
"""A loopback HTTPS release server for tests.

    release_server.py --root DIR --cert CERT --key KEY

Serves the files of DIR on 127.0.0.1 at a free port, which it prints as one line, until its
standard input ends. Paths that begin with a fault word answer with that fault for the file
named after it: /redirect/F (302 to /F), /long-length/F (a Content-Length one byte above
the file's size), /short/F (one byte less, with a matching length), /extra/F (one byte
more, delimited by the connection's end), /stall/F (half the file, then nothing for 60 s).
A missing file is 404.
"""
import argparse
import http.server
import os
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0].lstrip("/")
        fault, _, rest = path.partition("/")
        if fault not in ("redirect", "long-length", "short", "extra", "stall"):
            fault, rest = "", path
        file = os.path.join(self.server.root, rest)
        if ".." in rest.split("/") or not os.path.isfile(file):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(file, "rb") as f:
            body = f.read()
        if fault == "redirect":
            self.send_response(302)
            self.send_header("Location", "/" + rest)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        if fault == "long-length":
            self.send_header("Content-Length", str(len(body) + 1))
        elif fault == "short":
            body = body[:-1]
            self.send_header("Content-Length", str(len(body)))
        elif fault == "extra":
            body = body + b"x"
            self.send_header("Connection", "close")
            self.close_connection = True
        elif fault == "stall":
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if fault == "stall":
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            time.sleep(60)
            return
        if fault == "long-length":
            self.wfile.write(body)
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.root = args.root
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
