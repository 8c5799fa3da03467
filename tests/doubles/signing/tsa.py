#!/usr/bin/env python3
# A time-stamp authority (RFC 3161) on a loopback port, for signing tests:
#
#   tests/doubles/signing/tsa.py DIR PORT_FILE
#
# DIR is a folder of make-ca.sh (tsa.cnf and the authority's key); each
# time-stamp request (POSTed as application/timestamp-query) is answered
# by "openssl ts -reply". The port goes to PORT_FILE, written whole (by a
# rename) once the server listens. Runs until killed.
import http.server
import os
import subprocess
import sys
import tempfile

if len(sys.argv) != 3:
    sys.exit("usage: tsa.py DIR PORT_FILE")
cnf = os.path.join(sys.argv[1], "tsa.cnf")
if not os.path.isfile(cnf):
    sys.exit(f"tsa.py: no {cnf} (make it with make-ca.sh)")


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.TemporaryDirectory() as work:
            asked, answer = os.path.join(work, "query"), os.path.join(work, "reply")
            with open(asked, "wb") as f:
                f.write(query)
            done = subprocess.run(["openssl", "ts", "-reply", "-config", cnf, "-queryfile", asked, "-out", answer],
                                  capture_output=True, text=True)
            if done.returncode != 0:
                sys.stderr.write("tsa.py: openssl ts -reply: " + done.stderr)
                self.send_error(400, "not a time-stamp request")
                return
            with open(answer, "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(f"{server.server_address[1]}\n")
os.replace(sys.argv[2] + ".tmp", sys.argv[2])
server.serve_forever()
