#!/usr/bin/env python3
# By hand, not a test: a fake cloud API that accepts everything and writes
# each event it receives as one line of JSON (keys sorted) to a file, for
# comparing what two builds send for the same log.
#
#   bench/capture_cloud.py <port> <out-file>
import http.server, json, sys

port, out_path = int(sys.argv[1]), sys.argv[2]
out = open(out_path, "w")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        if self.path.endswith("/ingest/events"):
            events = json.loads(body)
            for e in events if isinstance(events, list) else [events]:
                out.write(json.dumps(e, sort_keys=True) + "\n")
            out.flush()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    def do_GET(self):
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
