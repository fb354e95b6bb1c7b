"""The comparison peer of bench_remote_gateway: Python's ThreadingHTTPServer answering
GET /api/v1/tasks the way a straightforward Python gateway would (bearer token checked by its
SHA-256 digest, the task list serialised anew for every request, one request per connection).

    python3 remote_gateway_peer.py <tasks.json> <token>

Prints "PORT <n>" once it listens on 127.0.0.1, then serves until killed."""
import hashlib
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

with open(sys.argv[1], encoding="utf-8") as source:
    TASKS = json.load(source)["tasks"]
DIGESTS = {hashlib.sha256(sys.argv[2].encode("utf-8")).hexdigest()}


class Handler(BaseHTTPRequestHandler):
    def log_message(self, format, *args):
        pass

    def _send(self, status, payload):
        data = json.dumps(payload, ensure_ascii=False).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        header = self.headers.get("Authorization", "")
        token = header[len("Bearer "):] if header.startswith("Bearer ") else ""
        if not token or hashlib.sha256(token.encode("utf-8")).hexdigest() not in DIGESTS:
            self._send(401, {"error": "设备未授权"})
        elif self.path.split("?", 1)[0] == "/api/v1/tasks":
            self._send(200, {"tasks": TASKS})
        else:
            self._send(404, {"error": "接口不存在"})


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("PORT", server.server_address[1], flush=True)
server.serve_forever()
