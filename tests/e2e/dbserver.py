"""The database server of the tests: zun.yaml pointed at the PostgreSQL 15
image of the suite, and checks made from the host with the real psql client."""

import json
import os
import shutil
import re
import subprocess
import time

import pytest

from conftest import (STATE, Workspace, chown_tree, incus, incus_env, instance_exists,
                      instance_state, ipv4_of)

DB_IMAGE = "pg-e2e"
DB_VERSION = 15
SHARED_HOST = "dbshared"
# The shared server's role and passwords: quotes and backslashes on purpose.
SHARED_USER = "od\"oo's"
SHARED_PASSWORD = "it's \\ \"x\":y"
SHARED_PG_PASSWORD = "pg'pass\\"


def use_db(ws, host, username="odoo", password="quirtzel", pg_password="pgquirtzel",
           image=DB_IMAGE, limit_cpu_allowance=None):
    """Rewrites the database section of the workspace's zun.yaml."""
    path = ws.config / "zun" / "zun.yaml"
    # JSON strings are YAML double-quoted scalars: any quote or backslash
    # reaches zun unchanged.
    settings = [
        ("host", json.dumps(host)), ("port", 5432), ("username", json.dumps(username)),
        ("password", json.dumps(password)), ("pg_password", json.dumps(pg_password)),
        ("version", DB_VERSION), ("image", json.dumps(image))]
    if limit_cpu_allowance is not None:
        settings.append(("limit_cpu_allowance", limit_cpu_allowance))
    section = "database:\n" + "".join(f"    {key}: {value}\n" for key, value in settings)
    text = re.sub(r"^database:\n(?:    .*\n)*", lambda _: section, path.read_text(), count=1,
                  flags=re.M)
    path.write_text(text)
    if host not in ws.instances:
        ws.instances.append(host)


def server_ip(host):
    ip = ipv4_of(instance_state(host))
    assert ip, f"database server {host} has no address"
    return ip


def psql(ip, user, password, sql, database="postgres", check=True):
    """One statement over TCP from the host; the password travels in the environment."""
    env = {"PATH": "/usr/bin:/bin", "PGPASSWORD": password, "PGCONNECT_TIMEOUT": "10",
           "PGSSLMODE": "disable"}
    proc = subprocess.run(["psql", "-X", "-A", "-t", "-h", ip, "-U", user, "-d", database, "-c", sql],
                          env=env, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)
    if check:
        assert proc.returncode == 0, f"psql as {user}: {proc.stderr}"
    return proc


def wait_ready(host, timeout=120):
    """Waits until the server accepts TCP connections from the host."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ip = ipv4_of(instance_state(host))
        if ip and subprocess.run(["pg_isready", "-q", "-h", ip, "-t", "2"],
                                 stdin=subprocess.DEVNULL).returncode == 0:
            return ip
        time.sleep(0.5)
    raise AssertionError(f"PostgreSQL in {host} not ready within {timeout}s")


def ensure_running(host):
    if instance_state(host)["status"] != "Running":
        incus("start", host)
    return wait_ready(host)


def mark(host, path="/root/old-server"):
    incus("exec", host, "--", "touch", path)


def has_mark(host, path="/root/old-server"):
    proc = subprocess.run(["incus", "exec", host, "--", "test", "-e", path], env=incus_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    return proc.returncode == 0


def in_order(lines, expected):
    """True when `expected` appear in `lines` in this order (others may come between)."""
    it = iter(lines)
    return all(any(line == want for line in it) for want in expected)


RESET_LINES = [
    "Destroy Database Instance",
    "Create Database Instance",
    "Setup User Roles",
    "Alter postgres Role",
    "add pg_stat_statements to postgres database",
    "Create odoo Role",
    "Create template database",
    "Restart PostgreSQL instance",
]


# A reset creates and boots a container twice; a busy machine needs time.
RESET_TIMEOUT = 1200


def reset(ws, *extra):
    return ws.run(["db", "reset", "--yes", *extra], timeout=RESET_TIMEOUT)


def run_with_input(ws, args, text, cwd=None, timeout=240):
    """Runs zun as the test account with `text` on standard input (no terminal)."""
    from conftest import BIN, Result, as_test_user
    began = time.monotonic()
    proc = subprocess.run(as_test_user([BIN, *args]), cwd=cwd or ws.home, env=ws.env(), input=text,
                          capture_output=True, text=True, timeout=timeout)
    return Result(proc.returncode, proc.stdout, proc.stderr, time.monotonic() - began)


def command_lines(host=None):
    """The argument lists of every process on the host, or in instance `host`."""
    if host is None:
        lines = []
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        lines.append(f.read().replace(b"\0", b" ").decode(errors="replace"))
                except OSError:
                    pass
        return lines
    script = 'for f in /proc/[0-9]*/cmdline; do tr "\\000" " " <"$f"; echo; done'
    return incus("exec", host, "--", "sh", "-c", script).splitlines()


def use_shared(ws, host, **settings):
    """The workspace's zun.yaml names the shared server, which the test does not own."""
    use_db(ws, host, **settings)
    if host in ws.instances:
        ws.instances.remove(host)
    return ensure_running(host)



