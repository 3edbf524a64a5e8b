"""Shared set-up of the benchmarks that need a real Incus daemon.

They reuse the end-to-end harness: the cached debootstrap images, the
unprivileged test account, the private daemon script and the workspace
helper. Each benchmark runs its own daemon under /var/tmp/zun-bench-<name>.
"""

import contextlib
import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
E2E = ROOT / "tests" / "e2e"
LIB = E2E / "lib"
CACHE = Path(os.environ.get("ZUN_E2E_CACHE", "/var/cache/zun-e2e"))
TEST_USER = "zun-e2e"


def prepare(name, zun):
    """Images, test account and the environment the e2e helpers read."""
    if os.geteuid() != 0:
        sys.exit("the daemon benchmarks must run as root")
    images = Path(subprocess.run([str(LIB / "image-recipe.sh"), str(CACHE)], check=True,
                                 capture_output=True, text=True).stdout.strip())
    uid = subprocess.run([str(LIB / "testuser.sh"), TEST_USER], check=True,
                         capture_output=True, text=True).stdout.strip()
    # Several checkouts may bench on one machine: each may name its own
    # state directory and bridge.
    state = Path(os.environ.get("ZUN_BENCH_STATE", f"/var/tmp/zun-bench-{name}"))
    os.environ.update(ZUN_E2E_BIN=str(Path(zun).resolve()), ZUN_E2E_STATE=str(state),
                      ZUN_E2E_USER=TEST_USER, ZUN_E2E_UID=uid)
    sys.path.insert(0, str(E2E))
    return images, state


@contextlib.contextmanager
def private_daemon(state, cidr="none", bridge=os.environ.get("ZUN_BENCH_BRIDGE", "zunbenchbr0")):
    env = dict(os.environ, ZUN_E2E_DAEMON_GROUP=TEST_USER)
    state.mkdir(parents=True, exist_ok=True)
    state.chmod(0o711)
    subprocess.run([str(LIB / "daemon.sh"), "start", str(state), cidr, bridge], env=env,
                   check=True, stdin=subprocess.DEVNULL)
    try:
        yield state / "incus"
    finally:
        subprocess.run([str(LIB / "daemon.sh"), "stop", str(state)], check=False,
                       stdin=subprocess.DEVNULL)


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("localhost")
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(self.unix_path)


def rest_get(incus_dir, path):
    """One GET on the daemon's socket, as cheap as a poll can be."""
    conn = UnixHTTPConnection(str(Path(incus_dir) / "unix.socket"))
    try:
        conn.request("GET", path)
        return json.loads(conn.getresponse().read())["metadata"]
    finally:
        conn.close()


def summary(label, values, unit="s"):
    return (f"{label:<34} median {statistics.median(values):8.3f} {unit}   "
            f"min {min(values):8.3f}   max {max(values):8.3f}   "
            f"({', '.join(f'{v:.3f}' for v in values)})")
