"""A real PostgreSQL server for the tests that need an Odoo database.

The server runs on this machine under the postgres account, with its data in
the suite's state directory. It listens on loopback (for zun on the host) and
on the suite's bridge address (for the stand-in Odoo server inside project
containers), with password logins only; the superuser reaches it through a
private socket directory.
"""

import ipaddress
import json
import os
import socket
import subprocess
import time
import urllib.request
from pathlib import Path

import psycopg2
from passlib.hash import pbkdf2_sha512

import shutil

from conftest import LIB, STATE, Workspace, chown_tree, exec_in, incus, start_and_wait_ipv4

PG_BIN = Path("/usr/lib/postgresql/15/bin")
GATEWAY = str(ipaddress.ip_interface(os.environ.get("ZUN_E2E_CIDR", "10.187.43.1/24")).ip)
# A password that breaks a connection URI written without escaping.
ROLE = "odoo_e2e"
ROLE_PASSWORD = "p@ss:w/o?r%d'\"#x"
DB_HOST = "pgtest"  # odoo.conf's db_host; resolved through the test's hosts file


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def as_postgres(*argv, **kw):
    return subprocess.run(["runuser", "-u", "postgres", "--", *argv], check=True,
                          capture_output=True, text=True, **kw)


def fill_odoo_database(conn, partners=300, users=None):
    """Loads the test schema, `partners` partners and the users (login to
    (password, active)) into the empty database `conn` is open on."""
    schema = (LIB / "odoo-schema.sql").read_text().replace(":partners", str(int(partners)))
    with conn, conn.cursor() as cur:
        cur.execute(schema)
        for login, (password, active) in (users or {}).items():
            cur.execute("insert into res_users (login, password, active, company_id, partner_id) "
                        "values (%s, %s, %s, 1, 1)", (login, pbkdf2_sha512.hash(password), active))


def wait_for_standin(ip, timeout=90):
    body = json.dumps({"jsonrpc": "2.0", "method": "call", "id": 1,
                       "params": {"service": "common", "method": "version", "args": []}}).encode()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            req = urllib.request.Request(f"http://{ip}:8069/jsonrpc", data=body,
                                         headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=5) as reply:
                if "result" in json.loads(reply.read()):
                    return
        except OSError:
            pass
        time.sleep(0.5)
    raise AssertionError(f"the stand-in Odoo server on {ip} did not answer in {timeout}s")


class Server:
    def __init__(self, root):
        self.root = root
        self.data = root / "data"
        self.sockets = root / "sockets"
        self.port = free_port()

    def start(self):
        if self.root.exists():
            subprocess.run(["rm", "-rf", "--one-file-system", str(self.root)], check=True)
        self.root.mkdir(parents=True)
        self.sockets.mkdir()
        os.chown(self.root, *self.postgres_ids())
        os.chown(self.sockets, *self.postgres_ids())
        self.root.chmod(0o700)
        as_postgres(str(PG_BIN / "initdb"), "-D", str(self.data), "-A", "scram-sha-256",
                    "--auth-local=trust", "-U", "postgres", "--locale=C.UTF-8", "-E", "UTF8")
        (self.data / "pg_hba.conf").write_text(
            "local all postgres trust\n"
            "host all all 127.0.0.1/32 scram-sha-256\n"
            f"host all all {ipaddress.ip_interface(os.environ.get('ZUN_E2E_CIDR', '10.187.43.1/24')).network} scram-sha-256\n")
        as_postgres(str(PG_BIN / "pg_ctl"), "-D", str(self.data), "-l", str(self.root / "log"), "-w",
                    "-o", f"-p {self.port} -k {self.sockets} -c listen_addresses=127.0.0.1,{GATEWAY}",
                    "start")
        self.as_superuser(f"create role {ROLE} login createdb password %s", (ROLE_PASSWORD,))

    def stop(self):
        subprocess.run(["runuser", "-u", "postgres", "--", str(PG_BIN / "pg_ctl"), "-D", str(self.data),
                        "-m", "fast", "-w", "stop"], capture_output=True)

    @staticmethod
    def postgres_ids():
        import pwd
        entry = pwd.getpwnam("postgres")
        return entry.pw_uid, entry.pw_gid

    def as_superuser(self, sql, params=()):
        """One statement outside a transaction (CREATE DATABASE needs that)."""
        conn = psycopg2.connect(host=str(self.sockets), port=self.port, user="postgres", dbname="postgres")
        try:
            conn.autocommit = True
            with conn.cursor() as cur:
                cur.execute(sql, params)
        finally:
            conn.close()

    def connect(self, dbname):
        return psycopg2.connect(host="127.0.0.1", port=self.port, user=ROLE, password=ROLE_PASSWORD,
                                dbname=dbname)

    def create_odoo_database(self, dbname, partners=300, users=None):
        """A fresh database with the test schema; users maps login to
        (password, active)."""
        self.as_superuser(f'drop database if exists "{dbname}"')
        self.as_superuser(f'create database "{dbname}" owner {ROLE}')
        conn = self.connect(dbname)
        try:
            fill_odoo_database(conn, partners, users)
        finally:
            conn.close()
        return dbname

    def odoo_conf(self, dbname, host=DB_HOST, port=None):
        port = self.port if port is None else port
        return ("[options]\n"
                "addons_path = /opt/odoo/odoo/addons,/opt/odoo/addons\n"
                "data_dir = /opt/odoo/data\n"
                f"db_host = {host}\n"
                f"db_port = {port}\n"
                f"db_user = {ROLE}\n"
                f"db_password = {ROLE_PASSWORD}\n"
                f"db_name = {dbname}\n")


def fresh_workspace(folder, instance):
    """A workspace of its own under the suite's state, with what an earlier
    run left (its folder and its container) removed first."""
    root = STATE / "work" / folder
    if root.exists():
        incus("delete", "--force", instance, check=False)
        shutil.rmtree(root)
    root.mkdir(parents=True)
    root.chmod(0o755)
    return Workspace(root)


def start_with_standin(ws, path, instance):
    """Hands the workspace to the test user, creates and starts the
    project's container, points it at the database server and waits for the
    stand-in Odoo to answer; returns the container's address."""
    chown_tree(ws.root)
    r = ws.run(["instance", "create"], cwd=path)
    assert r.rc == 0, r
    ip = start_and_wait_ipv4(instance)
    exec_in(instance, "sh", "-c", f"echo '{GATEWAY} {DB_HOST}' >>/etc/hosts")
    wait_for_standin(ip)
    return ip
