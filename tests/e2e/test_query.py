"""`zun query` against the stand-in Odoo server of a running project
container, whose database lives on a real PostgreSQL server (odoo_db.py).
The expected records come from the database itself."""

import json
import time

import pytest
from passlib.hash import pbkdf2_sha512

from conftest import (STATE, Workspace, chown_tree, exec_in, incus, instance_exists,
                      start_and_wait_ipv4)
from odoo_db import DB_HOST, GATEWAY, wait_for_standin

PROJECT = "qshop"
STOPPED = "qstop"
ADMIN_PASSWORD = "plomb"


class OdooProject:
    def __init__(self, pg):
        root = STATE / "work" / "query-module"
        if root.exists():
            incus("delete", "--force", PROJECT, check=False)
            incus("delete", "--force", STOPPED, check=False)
            import shutil
            shutil.rmtree(root)
        root.mkdir(parents=True)
        root.chmod(0o755)
        self.ws = Workspace(root)
        self.pg = pg
        self.dbname = pg.create_odoo_database(f"{PROJECT}_local", partners=300,
                                              users={"admin": (ADMIN_PASSWORD, True),
                                                     "demo": ("demo", True)})
        self.path = self.ws.make_project(PROJECT)
        (self.path / "conf" / "odoo.conf").write_text(pg.odoo_conf(self.dbname))
        self.stopped = self.ws.make_project(STOPPED)
        (self.stopped / "conf" / "odoo.conf").write_text(pg.odoo_conf(self.dbname))
        chown_tree(root)
        for project in (self.path, self.stopped):
            r = self.ws.run(["instance", "create"], cwd=project)
            assert r.rc == 0, r
        self.ip = start_and_wait_ipv4(PROJECT)
        exec_in(PROJECT, "sh", "-c", f"echo '{GATEWAY} {DB_HOST}' >>/etc/hosts")
        wait_for_standin(self.ip)

    def query(self, *args, env=None, cwd=None, stdin=None):
        import subprocess
        from conftest import BIN, Result, as_test_user
        full_env = self.ws.env()
        full_env.update(env or {})
        began = time.monotonic()
        proc = subprocess.run(as_test_user([BIN, "query", *args]), cwd=cwd or self.path, env=full_env,
                              capture_output=True, text=True, timeout=120,
                              input=stdin if stdin is not None else "")
        return Result(proc.returncode, proc.stdout, proc.stderr, time.monotonic() - began)

    def rows(self, sql, params=None):
        with self.pg.connect(self.dbname) as conn, conn.cursor() as cur:
            cur.execute(sql, params)
            return cur.fetchall()

    def close(self):
        for name in (PROJECT, STOPPED):
            if instance_exists(name):
                incus("delete", "--force", name, check=False)


@pytest.fixture(scope="module")
def odoo(pg):
    project = OdooProject(pg)
    yield project
    project.close()


def records(r):
    """The records a run printed: on standard output, with nothing on standard error."""
    assert r.rc == 0, r
    assert r.err == "", r
    return json.loads(r.out)


def test_count_limit_and_offset(odoo):
    active = odoo.rows("select count(*) from res_partner where active")[0][0]
    cases = [([], active), (["--limit", "5"], 5), (["-l", "0", "-o", "0"], active),
             (["--offset", str(active - 2)], 2), (["--offset", str(active)], 0)]
    for args, expected in cases:
        r = odoo.query("res.partner", "--count", *args)
        assert r.rc == 0, r
        assert r.out == f"records: {expected}\n" and r.err == "", (args, r)


def test_fields_and_exact_text(odoo):
    r = odoo.query("res_partner", "--fields", "name,email", "--domain", "[('id', 'in', [301, 50])]")
    assert r.rc == 0 and r.err == "", r
    assert r.out == ('[\n'
                     '  {\n'
                     '    "email": "partner50@example.test",\n'
                     '    "id": 50,\n'
                     '    "name": "Partner 00050"\n'
                     '  },\n'
                     '  {\n'
                     '    "email": "fish@example.test",\n'
                     '    "id": 301,\n'
                     '    "name": "Fish \\u003c\\u0026\\u003e Chips"\n'
                     '  }\n'
                     ']\n'), r


def test_all_fields_sorted_with_numbers_in_shortest_form(odoo):
    r = odoo.query("res.partner", "--domain", "[('id', '=', 50)]")
    got = records(r)
    assert len(got) == 1
    keys = list(got[0])
    assert keys == sorted(keys)
    assert '"credit_limit": 125,' in r.out, r
    assert '"comment": "VIP \\u003cgold\\u003e \\u0026 \\"quoted\\"",' in r.out, r
    row = odoo.rows("select name, email, city, credit_limit from res_partner where id = 50")[0]
    assert (got[0]["name"], got[0]["email"], got[0]["city"], got[0]["credit_limit"]) == row


@pytest.mark.parametrize("fields,field", [("name, email", "' email'"), ("name,nosuch", "'nosuch'")])
def test_unknown_field_is_named_with_its_model(odoo, fields, field):
    # A blank after the comma is part of the field name.
    r = odoo.query("res_partner", "--fields", fields, "--limit", "1")
    assert r.rc == 1 and r.out == "", r
    assert len(r.err_lines) == 1, r
    assert r.err_lines[0].startswith("searchread error: "), r
    assert f"Invalid field {field} on model 'res.partner'" in r.err_lines[0], r


def test_domain_operators(odoo):
    domain = ("['|', ('name', 'ilike', 'FISH'), '&', ('city', 'ilike', 'ghent'), "
              "'!', ('id', 'in', [1, 5, 9])]")
    got = records(odoo.query("res.partner", "--fields", "name", "--domain", domain))
    expected = odoo.rows("select id, name from res_partner where active and "
                         "(name ilike '%fish%' or (city ilike '%ghent%' and id not in (1, 5, 9))) "
                         "order by id")
    assert [(p["id"], p["name"]) for p in got] == expected
    assert len(expected) > 50


def test_no_match_prints_null(odoo):
    r = odoo.query("res.partner", "--domain", "[('name', '=', 'nobody')]")
    assert r.rc == 0, r
    assert r.out == "null\n" and r.err == "", r
    r = odoo.query("res.partner", "--count", "--domain", "[('name', '=', 'nobody')]")
    assert r.out == "records: 0\n", r


def test_malformed_domain_fails_after_login(odoo):
    r = odoo.query("res.partner", "--domain", "[('name', '=', ]")
    assert r.rc == 1, r
    assert "filter parse error: invalid syntax" in r.err and r.out == "", r
    r = odoo.query("res.partner", "--password", "wrong", "--domain", "[('name', '=', ]")
    assert r.rc == 1, r
    assert r.err_lines[0] == f"error logging in: login failed for admin on {odoo.dbname}", r


@pytest.mark.parametrize("how", ["flag", "env", "stdin"])
def test_password_sources(odoo, how):
    args, env, stdin = ["res.partner", "--count", "--limit", "1"], {}, None
    if how == "flag":
        args += ["--password", "wrong"]
    elif how == "env":
        env = {"ZUN_ODOO_PASSWORD": "wrong"}
    else:
        args += ["--password-stdin"]
        stdin = "wrong\n"
    r = odoo.query(*args, env=env, stdin=stdin)
    assert r.rc == 1 and r.out == "", r
    assert r.err_lines == [f"error logging in: login failed for admin on {odoo.dbname}"], r
    # The same source with the right password logs in.
    r = odoo.query(*[a if a != "wrong" else ADMIN_PASSWORD for a in args],
                   env={k: ADMIN_PASSWORD for k in env}, stdin=stdin and ADMIN_PASSWORD + "\n")
    assert r.out == "records: 1\n", r


def test_new_password_from_updateuser_is_the_one_accepted(odoo):
    from private_etc import Etc
    etc = Etc(odoo.ws, f"127.0.0.1 localhost\n127.0.0.1 {DB_HOST}.local\n".encode(), name="etc-chain")
    new = "n3w@:/%'\"pass"
    r = etc.run(["updateuser", "--login", "demo", "--password-stdin", "--yes"], as_user=True,
                cwd=odoo.path, stdin_text=new + "\n")
    assert r.rc == 0, r
    stored = odoo.rows("select password from res_users where login = 'demo'")[0][0]
    assert pbkdf2_sha512.verify(new, stored)
    ok = odoo.query("res.partner", "--count", "--limit", "1", "-u", "demo", "--password-stdin",
                    stdin=new + "\n")
    assert ok.out == "records: 1\n", ok
    old = odoo.query("res.partner", "--count", "-u", "demo", "--password", "demo")
    assert old.rc == 1 and old.err_lines == [f"error logging in: login failed for demo on {odoo.dbname}"], old


def test_stopped_instance(odoo):
    r = odoo.query("res.partner", "--count", cwd=odoo.stopped)
    assert r.rc == 1, r
    assert r.err_lines == ["instance not running"], r


def test_outside_a_project_and_argument_count(odoo):
    r = odoo.query("res.partner", cwd=odoo.ws.home)
    assert r.rc == 1 and r.err_lines == ["not in a project directory"], r
    r = odoo.query()
    assert r.rc == 1 and "accepts 1 arg(s), received 0" in r.err and r.out == "", r
