"""Fixtures of the end-to-end suite.

tests/e2e/run.sh starts the private Incus daemon, imports the images and sets
the ZUN_E2E_* variables read here. Every test gets its own workspace: HOME,
XDG_CONFIG_HOME, projects and repositories directories, a bin directory with
a stand-in `sshconfig`, all owned by the unprivileged test account that runs
zun (so that the ID map means something: the host user is not root).
"""

import dataclasses
import functools
import ipaddress
import json
import os
import re
import shutil
import subprocess
import tarfile
import time
from pathlib import Path

import pexpect
import pytest

BIN = os.environ.get("ZUN_E2E_BIN", "")
STATE = Path(os.environ.get("ZUN_E2E_STATE", "/var/tmp/zun-e2e"))
INCUS_DIR = STATE / "incus"
SOCKET = INCUS_DIR / "unix.socket"
TEST_USER = os.environ.get("ZUN_E2E_USER", "zun-e2e")
TEST_UID = int(os.environ.get("ZUN_E2E_UID", "0"))
BRIDGE_NET = ipaddress.ip_network(os.environ.get("ZUN_E2E_CIDR", "10.187.43.1/24"), strict=False)
LIB = Path(__file__).parent / "lib"

# Upper bound for one zun run; the instance wait bound is set well below it so
# that a hanging wait shows as zun's own error rather than as a test timeout.
RUN_TIMEOUT = 240
WAIT_TIMEOUT = 120

ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][A-Z0-9]|\r")


def plain(text):
    return ANSI.sub("", text)


# Set when the daemon has been made a one-member cluster: the member's name.
CLUSTER = os.environ.get("ZUN_E2E_CLUSTER", "")


def pytest_configure(config):
    if not BIN or not SOCKET.exists() or TEST_UID == 0:
        raise pytest.UsageError("run the suite through tests/e2e/run.sh <zun-binary>")
    config.addinivalue_line("markers", "over_https: runs over the unix socket and over HTTPS")


def pytest_generate_tests(metafunc):
    if metafunc.definition.get_closest_marker("over_https") and "transport" in metafunc.fixturenames:
        metafunc.parametrize("transport", ["unix", "https"])


@pytest.fixture
def transport():
    """How zun reaches the daemon: "unix" unless the test is marked over_https."""
    return "unix"


# --- the private daemon -------------------------------------------------------

def incus_env(incus_dir=INCUS_DIR):
    env = {k: v for k, v in os.environ.items() if not k.startswith("INCUS_")}
    env["INCUS_DIR"] = str(incus_dir)
    return env


def incus(*args, check=True, timeout=180, incus_dir=INCUS_DIR):
    """Runs the incus client against the private daemon (as root)."""
    proc = subprocess.run(["incus", *args], env=incus_env(incus_dir), capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    if check and proc.returncode != 0:
        raise AssertionError(f"incus {' '.join(args)} failed: {proc.stderr.strip()}")
    return proc.stdout


# --- the daemon as a remote over HTTPS ----------------------------------------

TLS_DIR = STATE / "tls"


def openssl_certificate(name, days=2):
    """A fresh self-signed client certificate and key, owned by the test account."""
    TLS_DIR.mkdir(mode=0o755, exist_ok=True)
    crt, key = TLS_DIR / f"{name}.crt", TLS_DIR / f"{name}.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", str(days), "-subj", f"/CN={name}", "-keyout", str(key),
                    "-out", str(crt)], check=True, capture_output=True, stdin=subprocess.DEVNULL)
    key.chmod(0o600)
    for f in (crt, key):
        os.chown(f, TEST_UID, account_gid())
    return crt, key


@functools.lru_cache(maxsize=None)
def client_certificate():
    return openssl_certificate("zun-e2e-client")


def trusted_https(incus_dir):
    """The daemon's HTTPS address, with the suite's client certificate trusted.
    Asked each time: a daemon of a module fixture may have been started afresh."""
    subprocess.run([str(LIB / "daemon.sh"), "https", str(incus_dir.parent)], check=True,
                   capture_output=True, stdin=subprocess.DEVNULL)
    address = incus("config", "get", "core.https_address", incus_dir=incus_dir).strip()
    crt, _ = client_certificate()
    proc = subprocess.run(["incus", "config", "trust", "add-certificate", str(crt), "--name", "zun-e2e"],
                          env=incus_env(incus_dir), capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)
    assert proc.returncode == 0 or "already" in proc.stderr, proc.stderr
    return address


def https_remote(incus_dir=INCUS_DIR):
    """(URL, a copy of the certificate the daemon presents) for reaching it over HTTPS."""
    address = trusted_https(Path(incus_dir))
    # A cluster member presents the cluster's certificate.
    served = Path(incus_dir) / "cluster.crt"
    if not served.exists():
        served = Path(incus_dir) / "server.crt"
    copy = TLS_DIR / f"{Path(incus_dir).parent.name}-{served.name}"
    shutil.copyfile(served, copy)
    copy.chmod(0o644)
    return f"https://{address}", copy


def incus_query(path, incus_dir=INCUS_DIR):
    return json.loads(incus("query", path, incus_dir=incus_dir))


def instance_exists(name):
    return incus("query", f"/1.0/instances/{name}", check=False) != ""


def instance_info(name):
    return incus_query(f"/1.0/instances/{name}")


def instance_state(name):
    return incus_query(f"/1.0/instances/{name}/state")


def ipv4_of(state):
    net = state.get("network") or {}
    for addr in (net.get("eth0") or {}).get("addresses", []):
        if addr.get("family") == "inet":
            return addr["address"]
    return ""


def start_and_wait_ipv4(name, timeout=120):
    """Starts an instance with the incus client and waits for its address."""
    if instance_state(name)["status"] != "Running":
        incus("start", name)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ip = ipv4_of(instance_state(name))
        if ip:
            return ip
        time.sleep(0.5)
    raise AssertionError(f"instance {name} got no IPv4 address in {timeout}s")


def exec_in(name, *cmd, user=None, check=True):
    args = ["exec", name]
    if user is not None:
        args += ["--user", str(user), "--group", str(user), "--env", "HOME=/home/odoo"]
    return incus(*args, "--", *cmd, check=check)


def file_in(name, path):
    """The bytes of a file inside an instance."""
    proc = subprocess.run(["incus", "file", "pull", f"{name}{path}", "-"], env=incus_env(),
                          capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    if proc.returncode != 0:
        return None
    return proc.stdout


# --- running zun ---------------------------------------------------------------

@dataclasses.dataclass
class Result:
    rc: int
    out: str
    err: str
    seconds: float

    @property
    def err_lines(self):
        return [line.strip() for line in plain(self.err).splitlines() if line.strip()]

    @property
    def out_lines(self):
        return [line.strip() for line in plain(self.out).splitlines() if line.strip()]

    def __str__(self):
        return f"exit {self.rc}\n--- stdout\n{self.out}\n--- stderr\n{self.err}"


@functools.lru_cache(maxsize=None)
def account_gid():
    import pwd
    return pwd.getpwnam(TEST_USER).pw_gid


def as_test_user(argv):
    return ["setpriv", f"--reuid={TEST_UID}", f"--regid={account_gid()}", "--clear-groups", "--",
            *argv]


def chown_tree(path):
    for root, dirs, files in os.walk(path):
        os.chown(root, TEST_UID, account_gid())
        for f in files:
            os.lchown(os.path.join(root, f), TEST_UID, account_gid())


SSHCONFIG_STANDIN = """#!/bin/sh
# Stand-in for the host's sshconfig command: records each call.
{{
  printf 'args=%s\\n' "$*"
  printf 'cwd=%s\\n' "$(pwd)"
  echo '--- sshconfig.csv'
  cat "$HOME/.ssh/sshconfig.csv"
  echo '---'
}} >>"{log}"
"""


class Workspace:
    """A user's world for one test: home, configuration, projects, checkouts."""

    def __init__(self, root: Path, transport="unix"):
        self.root = root
        self.transport = transport
        self.home = root / "home"
        self.config = self.home / ".config"
        self.repos = root / "repos"
        self.projects = root / "projects"
        self.bin = root / "bin"
        self.sshconfig_log = root / "sshconfig.log"
        self.socket = SOCKET
        self.instances = []
        self.env_extra = {}
        for d in (self.home / ".ssh", self.config, self.repos, self.projects, self.bin):
            d.mkdir(parents=True, exist_ok=True)
        (self.home / ".ssh").chmod(0o700)
        standin = self.bin / "sshconfig"
        standin.write_text(SSHCONFIG_STANDIN.format(log=self.sshconfig_log))
        standin.chmod(0o755)
        self.write_zun_yaml()

    def write_zun_yaml(self, socket=None):
        socket = socket or self.socket
        connection = f"""    socket: {socket}
    type: unix
    url: http://localhost
"""
        if self.transport == "https":
            url, server_cert = https_remote(Path(socket).parent)
            crt, key = client_certificate()
            connection = f"""    socket: ""
    type: http
    url: {url}
    client_cert: {crt}
    client_key: {key}
    server_cert: {server_cert}
"""
        text = f"""database:
    host: db
    port: 5432
    username: odoo
    password: quirtzel
    pg_password: quirtzel
    version: 18
    image: pgdg-trixie
dirs:
    repo: {self.repos}
    project: {self.projects}
backup:
    type: b2
    endpoint: ""
    access_key: ""
    secret_key: ""
    bucket: ""
incus:
{connection}    limit_cpu_allowance: 25
    limit_memory: 2GiB
system:
    domain: local
    ssh_key: id_rsa
"""
        path = self.config / "zun" / "zun.yaml"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        path.chmod(0o640)
        chown_tree(self.config)

    def make_checkout(self, version="17.0",
                      repos=("design-themes", "enterprise", "industry", "odoo")):
        for repo in repos:
            d = self.repos / version / repo
            d.mkdir(parents=True, exist_ok=True)
            (d / "CHECKOUT").write_text(f"{repo} {version}\n")
            if repo == "odoo":
                # The stand-in Odoo is the checkout's odoo-bin, which the
                # image's odoo.service runs.
                odoo_bin = d / "odoo-bin"
                shutil.copyfile(LIB / "odoo-standin.py", odoo_bin)
                odoo_bin.chmod(0o755)
        chown_tree(self.repos)

    def make_project(self, name, version="17.0", checkout=True):
        """A project as `project init` leaves it, and the version's checkout."""
        p = self.projects / name
        for d in ("addons", "conf", "data"):
            (p / d).mkdir(parents=True, exist_ok=True)
        (p / "conf" / "odoo.conf").write_text(
            "[options]\naddons_path = /opt/odoo/odoo/addons,/opt/odoo/design-themes,"
            "/opt/odoo/addons\ndata_dir = /opt/odoo/data\n")
        zuns = p / "conf" / "zuns.yaml"
        zuns.write_text(f"""project:
    name: {name}
odoo:
    edition: community
    version: "{version}"
backup:
    type: b2
    endpoint: ""
    access_key: ""
    secret_key: ""
    bucket: ""
""")
        zuns.chmod(0o600)
        chown_tree(p)
        if checkout:
            self.make_checkout(version)
        self.instances.append(name)
        return p

    def make_ssh_key(self):
        key = self.home / ".ssh" / "id_rsa"
        if not key.exists():
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "e2e@zun",
                            "-f", str(key)], check=True, stdin=subprocess.DEVNULL)
        chown_tree(self.home / ".ssh")
        return key

    def write_host_list(self, lines):
        path = self.home / ".ssh" / "sshconfig.csv"
        path.write_text("".join(line + "\n" for line in lines))
        chown_tree(self.home / ".ssh")
        return path

    def env(self, with_sshconfig=True):
        path = [str(self.bin)] if with_sshconfig else []
        path += ["/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"]
        env = {
            "PATH": ":".join(path),
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.config),
            "LANG": "C.UTF-8",
            # The incus client that zun runs for display must find the daemon too.
            "INCUS_DIR": str(INCUS_DIR),
            "ZUN_WAIT_TIMEOUT": str(WAIT_TIMEOUT),
        }
        env.update(self.env_extra)
        return env

    def run(self, args, cwd=None, timeout=RUN_TIMEOUT, with_sshconfig=True, env=None):
        """Runs zun as the test account without a terminal."""
        full_env = self.env(with_sshconfig)
        full_env.update(env or {})
        began = time.monotonic()
        proc = subprocess.run(as_test_user([BIN, *args]), cwd=cwd or self.home, env=full_env,
                              capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)
        return Result(proc.returncode, proc.stdout, proc.stderr, time.monotonic() - began)

    def spawn(self, args, cwd=None, timeout=60):
        """Runs zun as the test account on a pseudo-terminal."""
        env = self.env()
        env["TERM"] = "xterm-256color"
        argv = as_test_user([BIN, *args])
        return pexpect.spawn(argv[0], argv[1:], cwd=str(cwd or self.home), env=env,
                             timeout=timeout, encoding="utf-8", dimensions=(40, 120))

    def sshconfig_calls(self):
        if not self.sshconfig_log.exists():
            return []
        return [c for c in self.sshconfig_log.read_text().split("args=")[1:]]


def safe_name(nodeid):
    name = re.sub(r"[^a-z0-9]+", "-", nodeid.split("::")[-1].lower()).strip("-")
    return name[:40]


def fresh_dir(root):
    """`root` emptied (never crossing into a mount below it) and open to the test account."""
    subprocess.run(["rm", "-rf", "--one-file-system", str(root)], check=True)
    root.mkdir(parents=True)
    root.chmod(0o755)
    return root


def tiny_image(root):
    """An image with an empty root file system, written as tiny.tar in `root`:
    instances of it are cheap."""
    meta = root / "metadata.yaml"
    meta.write_text("architecture: x86_64\ncreation_date: 1\nproperties:\n  description: empty\n")
    (root / "rootfs").mkdir(exist_ok=True)
    tarball = root / "tiny.tar"
    with tarfile.open(tarball, "w") as tar:
        tar.add(meta, "metadata.yaml")
        tar.add(root / "rootfs", "rootfs")
    return tarball


@pytest.fixture
def ws(request, transport):
    w = Workspace(fresh_dir(STATE / "work" / safe_name(request.node.nodeid)), transport)
    root = w.root
    chown_tree(root)
    yield w
    for name in w.instances:
        if instance_exists(name):
            incus("delete", "--force", name, check=False)


def in_bridge(ip):
    return ipaddress.ip_address(ip) in BRIDGE_NET


@pytest.fixture(scope="session")
def shared_db_server():
    """The database server in a container that the files using one share
    (dbserver.SHARED_HOST); the result of the db reset that made it."""
    from dbserver import SHARED_HOST, SHARED_PASSWORD, SHARED_PG_PASSWORD, SHARED_USER, reset, use_db
    root = fresh_dir(STATE / "work" / "db-shared")
    w = Workspace(root)
    chown_tree(root)
    use_db(w, SHARED_HOST, username=SHARED_USER, password=SHARED_PASSWORD, pg_password=SHARED_PG_PASSWORD)
    created = reset(w)
    assert created.rc == 0, created
    yield created
    if instance_exists(SHARED_HOST):
        incus("delete", "--force", SHARED_HOST, check=False)


@pytest.fixture(scope="session")
def pg():
    """A PostgreSQL server for the tests that need an Odoo database (odoo_db.py)."""
    import odoo_db
    server = odoo_db.Server(STATE / "pg")
    server.start()
    yield server
    server.stop()
