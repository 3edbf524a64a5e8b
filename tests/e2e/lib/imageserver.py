"""A loopback HTTP server for base image downloads, and small test images.

Serves a directory as <base>/file/zun-images/<name>_incus_amd64.tar.xz with
a <file>.sha256 beside each tarball, and records every request. Run as a
program it serves a directory until killed:

    python3 imageserver.py <dir> <port-file>
"""

import hashlib
import http.server
import io
import lzma
import os
import sys
import tarfile
import threading
import time
from pathlib import Path

IMAGES = ("odoo-jammy", "odoo-jammy-db", "odoo-noble", "odoo-noble-db", "pgdg-trixie")
PREFIX = "/file/zun-images/"


def tarball_name(image):
    return f"{image}_incus_amd64.tar.xz"


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def write_checksum(path, digest=None):
    """Writes <path>.sha256 in the sha256sum format."""
    digest = digest or sha256_file(path)
    Path(f"{path}.sha256").write_text(f"{digest}  {Path(path).name}\n")


def tiny_image(path, description):
    """A minimal unified image tarball (metadata.yaml + rootfs/) compressed with xz.

    It imports like any image but is not meant to boot; the description makes
    each one distinct, so each has its own fingerprint."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as tar:
        def add(name, data=None, mode=0o644):
            info = tarfile.TarInfo(name)
            info.mtime = int(time.time())
            info.mode = mode
            if data is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
        meta = (f"architecture: x86_64\ncreation_date: {int(time.time())}\n"
                f"properties:\n  description: {description}\n  os: debian\n").encode()
        add("metadata.yaml", meta)
        add("rootfs")
        add("rootfs/etc")
        add("rootfs/etc/hostname", b"tiny\n")
    with open(path, "wb") as f:
        f.write(lzma.compress(buf.getvalue(), preset=1))
    return sha256_file(path)


class ImageServer:
    """Serves `root` on 127.0.0.1 in a background thread."""

    def __init__(self, root):
        self.root = Path(root)
        self.requests = []
        server = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=str(server.root), **kwargs)

            def translate_path(self, path):
                path = path.split("?", 1)[0]
                if not path.startswith(PREFIX):
                    return str(server.root / "missing")
                return str(server.root / os.path.basename(path))

            def do_GET(self):
                server.requests.append(self.path)
                super().do_GET()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.base = f"http://127.0.0.1:{self.port}{PREFIX}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()

    def url(self, image):
        return self.base + tarball_name(image)


def main():
    root, port_file = sys.argv[1], sys.argv[2]
    with ImageServer(root) as server:
        Path(port_file).write_text(f"{server.port}\n")
        try:
            server.thread.join()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
