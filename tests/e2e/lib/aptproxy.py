#!/usr/bin/env python3
"""An HTTP proxy for apt in the suite's containers.

Listens on the given address and port (the bridge's gateway) and forwards
GET and HEAD requests, sent in proxy form ("GET http://host/path"), to the
Debian archives named in this machine's own apt sources, and to nothing else:
a request for any other host is answered 403. Prints "ready" on standard
output once it listens; runs until terminated.

Usage: aptproxy.py <address> <port>
"""

import glob
import http.client
import http.server
import re
import sys
import urllib.parse

HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "proxy-authorization", "te", "trailer",
              "transfer-encoding", "upgrade"}


def archive_hosts():
    """host[:port] of every http archive in the machine's apt sources."""
    uris = []
    for path in glob.glob("/etc/apt/sources.list.d/*.sources"):
        with open(path) as f:
            for line in f:
                if line.lower().startswith("uris:"):
                    uris += line.split()[1:]
    for path in ["/etc/apt/sources.list", *glob.glob("/etc/apt/sources.list.d/*.list")]:
        try:
            with open(path) as f:
                for line in f:
                    m = re.match(r"\s*deb(-src)?\s+(\[[^]]*\]\s+)?(\S+)", line)
                    if m:
                        uris.append(m.group(3))
        except FileNotFoundError:
            pass
    return {urllib.parse.urlsplit(u).netloc for u in uris if u.startswith("http://")}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    allowed = set()

    def log_message(self, format, *args):
        sys.stderr.write("aptproxy: " + (format % args) + "\n")

    def refuse(self, status, reason):
        body = (reason + "\n").encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def forward(self):
        url = urllib.parse.urlsplit(self.path)
        if url.scheme != "http" or url.netloc not in self.allowed:
            return self.refuse(403, "not an archive of this machine's apt sources")
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
        target = url.path + ("?" + url.query if url.query else "")
        upstream = http.client.HTTPConnection(url.netloc, timeout=120)
        try:
            upstream.request(self.command, target, headers=headers)
            answer = upstream.getresponse()
            body = answer.read() if self.command != "HEAD" else b""
        except OSError as error:
            return self.refuse(502, f"the archive did not answer: {error}")
        finally:
            upstream.close()
        self.send_response(answer.status, answer.reason)
        for key, value in answer.getheaders():
            if key.lower() not in HOP_BY_HOP and key.lower() != "content-length":
                self.send_header(key, value)
        length = len(body) if self.command != "HEAD" else answer.getheader("Content-Length", "0")
        self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.write(body)

    do_GET = forward
    do_HEAD = forward


def main():
    address, port = sys.argv[1], int(sys.argv[2])
    Handler.allowed = archive_hosts()
    if not Handler.allowed:
        sys.exit("aptproxy: no http archive in the machine's apt sources")
    server = http.server.ThreadingHTTPServer((address, port), Handler)
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
