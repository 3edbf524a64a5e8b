#!/usr/bin/python3
"""`zun hosts` with 200 project containers: time and daemon requests.

    bench/hosts_bench.py <zun-binary> [rounds]

A private daemon holds 200 stopped project instances (of an image with an
empty root file system, so they are cheap) and the database server instance.
zun reaches the daemon through a relay that counts the HTTP requests, and runs
in a private mount namespace with its own /etc/hosts. Prints the time per run,
the requests per run (target: one list request and one lookup) and, as the
anchor, `incus list -c n4 -f csv` on the same daemon. Needs root.
"""

import re
import socket
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from daemon_bench_env import prepare, private_daemon, summary

COUNT = 200
REQUEST_LINE = re.compile(rb"(?:^|\r\n)(GET|POST|PUT|PATCH|DELETE) (\S+) HTTP/1\.[01]\r\n")


class CountingRelay:
    """A unix socket that forwards to the daemon's and records request lines."""

    def __init__(self, path, target):
        self.path, self.target = str(path), str(target)
        self.requests = []
        self.lock = threading.Lock()
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen(64)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            client, _ = self.server.accept()
            upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            upstream.connect(self.target)
            threading.Thread(target=self.pump, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=self.pump, args=(upstream, client, False), daemon=True).start()

    def pump(self, source, sink, count):
        try:
            while data := source.recv(65536):
                if count:
                    with self.lock:
                        self.requests += [(m[0].decode(), m[1].decode()) for m in REQUEST_LINE.findall(data)]
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def take(self):
        with self.lock:
            taken, self.requests = self.requests, []
        return taken


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    zun = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    _, state = prepare("hosts", zun)
    with private_daemon(state) as incus_dir:
        import conftest as e2e
        from private_etc import Etc

        def incus(*args):
            return e2e.incus(*args, incus_dir=incus_dir)

        root = e2e.fresh_dir(state / "work" / "bench")
        incus("image", "import", str(e2e.tiny_image(root)), "--alias", "zun-tiny")
        names = [f"shop{i:03d}" for i in range(COUNT)]
        began = time.monotonic()
        with ThreadPoolExecutor(4) as pool:
            list(pool.map(lambda n: incus("init", "zun-tiny", n), names + ["db"]))
        print(f"created {COUNT + 1} instances in {time.monotonic() - began:.1f} s")

        relay = CountingRelay(root / "relay.socket", incus_dir / "unix.socket")
        ws = e2e.Workspace(root)
        ws.socket = root / "relay.socket"
        ws.write_zun_yaml()
        ws.env_extra["INCUS_DIR"] = str(incus_dir)
        for name in names:
            ws.make_project(name, checkout=False)
        e2e.chown_tree(root)
        etc = Etc(ws, b"127.0.0.1 localhost\n")

        zun_times, counts = [], []
        for _ in range(rounds):
            relay.take()
            r = etc.run(["hosts"], sudo_user=e2e.TEST_USER)
            if r.rc != 0:
                sys.exit(f"zun hosts failed:\n{r}")
            zun_times.append(r.seconds)
            counts.append(relay.take())
        lines = etc.hosts.read_text().splitlines()
        assert len(lines) == 1 + COUNT + 3, len(lines)

        ref_times = []
        env = e2e.incus_env(incus_dir)
        for _ in range(rounds):
            t = time.monotonic()
            subprocess.run(["incus", "list", "-c", "n4", "-f", "csv"], env=env, check=True,
                           capture_output=True)
            ref_times.append(time.monotonic() - t)

        print(summary("zun hosts (200 projects)", zun_times))
        print(summary("incus list -c n4 -f csv", ref_times))
        print(f"ratio zun / incus list (median): "
              f"{sorted(zun_times)[len(zun_times) // 2] / sorted(ref_times)[len(ref_times) // 2]:.2f}")
        print(f"daemon requests per run: {sorted({len(c) for c in counts})}; last run: {counts[-1]}")


if __name__ == "__main__":
    main()
