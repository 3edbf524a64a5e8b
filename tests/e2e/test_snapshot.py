"""`zun project snapshot` against a real PostgreSQL server. No container is
needed: snapshots act on the project's database (through the server named in
conf/odoo.conf) and on the project's data directory. zun runs as the test
account in a private mount namespace whose hosts file makes the database host
name resolve to loopback."""

import contextlib
import hashlib
import itertools
import json
import os
import random
import signal
import subprocess
import time

import pexpect
import psycopg2
import pytest

from conftest import chown_tree, exec_in, incus, plain
from odoo_db import DB_HOST
from private_etc import Etc

PROJECT_NUMBERS = itertools.count(1)


def tree_digest(root):
    """Path, kind, mode and content of everything under root."""
    entries = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                entries.append((rel, "link", os.readlink(path)))
            else:
                with open(path, "rb") as f:
                    entries.append((rel, oct(os.stat(path).st_mode), hashlib.sha256(f.read()).hexdigest()))
        for name in dirnames:
            rel = os.path.relpath(os.path.join(dirpath, name), root)
            entries.append((rel, "dir", oct(os.stat(os.path.join(dirpath, name)).st_mode)))
    return sorted(entries)


class Project:
    def __init__(self, ws, pg, name, container=False):
        self.ws = ws
        self.pg = pg
        self.name = name
        self.path = ws.make_project(name, checkout=container)
        if not container:
            ws.instances.clear()  # no container is made
        self.dbname = pg.create_odoo_database(f"{name.replace('-', '_')}_local", partners=50,
                                              users={"admin": ("a", True)})
        (self.path / "conf" / "odoo.conf").write_text(pg.odoo_conf(self.dbname))
        self.data = self.path / "data"
        self.filestore = self.data / "filestore" / self.dbname
        for i in range(30):
            blob = f"attachment {i}".encode() * (i + 1)
            sha = hashlib.sha1(blob).hexdigest()
            path = self.filestore / sha[:2] / sha
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(blob)
        (self.data / "sessions").mkdir()
        (self.data / "sessions" / "werkzeug_abc.sess").write_text("session one")
        chown_tree(self.path)
        self.etc = Etc(ws, f"127.0.0.1 localhost\n127.0.0.1 {DB_HOST}.local\n".encode())

    def connect(self, dbname):
        """A connection that is closed at the end of the with block."""
        return contextlib.closing(self.pg.connect(dbname))

    def argv(self, args):
        return self.etc.argv(["project", "snapshot", *args], as_user=True)

    def run(self, *args, cwd=None):
        return self.etc.run(["project", "snapshot", *args], as_user=True, cwd=cwd or self.path)

    def start(self, *args):
        return subprocess.Popen(self.argv(args), env=self.etc.env(), cwd=self.path, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def db_state(self):
        with self.connect(self.dbname) as conn, conn, conn.cursor() as cur:
            cur.execute("select count(*), coalesce(sum(hashtext(name || coalesce(email, ''))), 0) "
                        "from res_partner")
            partners = cur.fetchone()
            cur.execute("select string_agg(login, ',' order by login) from res_users")
            return partners, cur.fetchone()[0]

    def state(self):
        return self.db_state(), tree_digest(self.data)

    def change(self, tag):
        with self.connect(self.dbname) as conn, conn, conn.cursor() as cur:
            cur.execute("insert into res_partner (name, email) select %s || g, 'x@y' from generate_series(1, 7) g",
                        (tag,))
            cur.execute("delete from res_partner where id in (select id from res_partner where id not in "
                        "(select partner_id from res_users where partner_id is not null) order by id limit 3)")
            cur.execute("insert into res_users (login, company_id, partner_id) values (%s, 1, null)", (tag,))
        sha = hashlib.sha1(tag.encode()).hexdigest()
        new = self.filestore / sha[:2] / sha
        new.parent.mkdir(parents=True, exist_ok=True)
        new.write_text(tag)
        victim = next(p for p in sorted(self.filestore.rglob("*")) if p.is_file() and p != new)
        victim.unlink()
        (self.data / "sessions" / "werkzeug_abc.sess").write_text("session " + tag)
        chown_tree(self.data)

    def server_databases(self):
        with self.connect("postgres") as conn, conn, conn.cursor() as cur:
            cur.execute("select datname from pg_database where left(datname, length(%s)) = %s",
                        (self.dbname, self.dbname))
            return sorted(r[0] for r in cur.fetchall())

    def snapshots_dir(self):
        return self.path / ".zun" / "snapshots"

    def leftovers(self):
        """Anything an operation leaves only while it runs."""
        d = self.snapshots_dir()
        files = sorted(p.name for p in d.iterdir() if p.name.startswith(".") and p.name != ".lock")
        dbs = [n for n in self.server_databases() if "_restore_" in n or "_old_" in n]
        return files, dbs

    def list_json(self):
        r = self.run("list", "--json")
        assert r.rc == 0, r
        return json.loads(r.out)


@pytest.fixture
def project(ws, pg):
    return Project(ws, pg, f"snap-shop{next(PROJECT_NUMBERS)}")


def test_restore_brings_back_rows_and_files_exactly(project):
    before = project.state()
    r = project.run("take", "before-change")
    assert r.rc == 0, r
    assert r.err_lines[-1].startswith("snapshot before-change taken: database "), r
    assert r.err_lines[-1].endswith(", 31 files"), r

    project.change("one")
    changed = project.state()
    assert changed[0] != before[0] and changed[1] != before[1]

    r = project.run("restore", "before-change", "--yes")
    assert r.rc == 0, r
    assert r.err_lines[-1].startswith("snapshot before-change restored"), r
    assert project.state() == before
    assert project.leftovers() == ([], [])

    # The snapshot stays and serves again; the data directory stays the
    # user's and writable (Odoo writes into it).
    project.change("two")
    assert project.run("restore", "before-change", "-y").rc == 0
    assert project.state() == before
    assert os.stat(project.data).st_uid == os.stat(project.path).st_uid
    snapshot_db = project.list_json()[0]["database"]
    assert project.server_databases() == sorted([project.dbname, snapshot_db])


def test_restore_under_a_running_container_reaches_its_data(ws, pg):
    project = Project(ws, pg, "snap-live", container=True)
    r = ws.run(["instance", "create"], cwd=project.path)
    assert r.rc == 0, r
    incus("start", project.name)
    assert project.run("take", "live").rc == 0
    taken = tree_digest(project.filestore)
    project.change("live")
    r = project.run("restore", "live", "--yes")
    assert r.rc == 0, r

    # The container's /opt/odoo/data is the project's data directory still:
    # it shows the restored files...
    inside = "/opt/odoo/data"
    assert exec_in(project.name, "cat", f"{inside}/sessions/werkzeug_abc.sess", user=1001) == "session one"
    found = exec_in(project.name, "find", f"{inside}/filestore/{project.dbname}", "-type", "f", "-printf", "%P\\n",
                    user=1001)
    assert sorted(found.split()) == sorted(e[0] for e in taken if e[1] != "dir")
    # ... and Odoo can write there, onto the host.
    exec_in(project.name, "sh", "-c", f"echo after > {inside}/sessions/after-restore", user=1001)
    assert (project.data / "sessions" / "after-restore").read_text() == "after\n"
    assert project.leftovers() == ([], [])


def test_snapshot_and_restore_end_other_sessions(project):
    held = project.pg.connect(project.dbname)
    held.autocommit = True
    project.held = [held]
    with held.cursor() as cur:
        cur.execute("select 1")
    r = project.run("take", "busy")
    assert r.rc == 0, r
    with pytest.raises(psycopg2.OperationalError):
        with held.cursor() as cur:
            cur.execute("select 1")

    before = project.state()
    project.change("three")
    held = project.pg.connect(project.dbname)
    project.held.append(held)
    with held.cursor() as cur:  # an open transaction holding locks
        cur.execute("select count(*) from res_partner")
    r = project.run("restore", "busy", "--yes")
    assert r.rc == 0, r
    with pytest.raises(psycopg2.OperationalError):
        with held.cursor() as cur:
            cur.execute("select 1")
    assert project.state() == before


def test_kill_during_restore_leaves_old_or_restored_state(project):
    assert project.run("take", "base").rc == 0
    restored = project.state()
    project.change("warm-up")
    began = time.monotonic()
    assert project.run("restore", "base", "--yes").rc == 0
    full = time.monotonic() - began
    assert project.state() == restored

    rng = random.Random(20261216)
    for i in range(20):
        project.change(f"kill{i}")
        old = project.state()
        proc = project.start("restore", "base", "--yes")
        time.sleep(rng.uniform(0, full * 1.2))
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        db, files = project.state()
        # The database is always there and whole: old or restored.
        assert db in (old[0], restored[0]), f"try {i}"
        assert files in (old[1], restored[1]), f"try {i}"
    # The next run finishes or undoes what the last kill left, then restores.
    r = project.run("restore", "base", "--yes")
    assert r.rc == 0, r
    assert project.state() == restored
    assert project.leftovers() == ([], [])
    names = [s["name"] for s in project.list_json()]
    assert names == ["base"]


@pytest.mark.parametrize("name", ["../escape", "a/b", "quo'te", 'quo"te', "sp ace", ".hidden", "a..b", "x" * 41,
                                  "semi;colon", "caf\u00e9"])
def test_odd_names_are_refused(project, name):
    for command in (["take", name], ["restore", name, "--yes"], ["delete", name]):
        r = project.run(*command)
        assert r.rc == 1, r
        assert len(r.err_lines) == 1 and r.err_lines[0].startswith("invalid snapshot name "), r
        assert r.out == "", r
    assert not (project.path / ".zun").exists()
    assert project.server_databases() == [project.dbname]


def test_list_json_and_delete(project):
    assert project.run("take", "first").rc == 0
    r = project.run("take")
    assert r.rc == 0, r
    auto = r.err_lines[0].removeprefix("taking snapshot ")
    assert len(auto) == 19 and auto[10] == "T", auto

    snaps = project.list_json()
    # Oldest first; two snapshots taken within one second are ordered by name.
    assert sorted(s["name"] for s in snaps) == sorted(["first", auto])
    assert [s["name"] for s in snaps] == [n for _, n in sorted((s["time"], s["name"]) for s in snaps)]
    for s in snaps:
        assert set(s) == {"name", "time", "database", "database_size", "file_count", "odoo_version"}
        assert s["file_count"] == 31 and s["database_size"] > 1_000_000 and s["odoo_version"] == "17.0"
        assert s["time"].endswith("Z")
    assert project.server_databases() == sorted([project.dbname] + [s["database"] for s in snaps])

    r = project.run("ls")
    assert r.rc == 0, r
    assert r.out_lines[0].split() == ["NAME", "TIME", "DATABASE", "FILES", "ODOO"]
    assert [line.split()[0] for line in r.out_lines[1:]] == [s["name"] for s in snaps]

    r = project.run("rm", "first")
    assert r.rc == 0, r
    assert r.err_lines == ["snapshot first deleted"]
    assert [s["name"] for s in project.list_json()] == [auto]
    first = next(s for s in snaps if s["name"] == "first")
    assert first["database"] not in project.server_databases()
    assert not (project.snapshots_dir() / "first").exists()
    assert project.leftovers() == ([], [])

    for command, line in ((["delete", "first"], "could not delete snapshot first: no snapshot named first"),
                          (["restore", "nope", "--yes"], "could not restore snapshot nope: no snapshot named nope"),
                          (["take", auto], f"could not take snapshot {auto}: snapshot {auto} already exists")):
        r = project.run(*command)
        assert r.rc == 1, r
        assert r.err_lines[-1] == line, r
        assert len(r.err_lines) <= 2 and r.out == "", r


def test_restore_without_terminal_or_yes_changes_nothing(project):
    assert project.run("take", "s").rc == 0
    project.change("kept")
    kept = project.state()
    r = project.run("restore", "s")
    assert r.rc == 1, r
    assert r.err_lines == ["cannot ask for confirmation: standard input is not a terminal (give --yes)"], r
    assert project.state() == kept


FIRST = "Are you sure you want to replace the project's database and data files with snapshot s?"
SECOND = "Are you really sure you want to replace the project's database and data files with snapshot s?"


@pytest.mark.parametrize("answers,restored", [
    (["y", "y"], True),
    (["n"], False),
    (["y", ""], False),  # enter keeps the preset no
], ids=["yes-yes", "no", "yes-then-default-no"])
def test_restore_asks_twice_on_a_terminal(project, answers, restored):
    assert project.run("take", "s").rc == 0
    taken = project.state()
    project.change("asked")
    changed = project.state()
    child = project.etc.spawn(["project", "snapshot", "restore", "s"], cwd=project.path)
    for n, key in enumerate(answers):
        child.expect_exact(FIRST if n == 0 else SECOND)
        if key:
            child.send(key)
        child.send("\r")
    child.expect(pexpect.EOF, timeout=120)
    child.close()
    out = plain(child.before)
    assert child.exitstatus == 0, out
    if restored:
        assert "snapshot s restored" in out
        assert project.state() == taken
    else:
        assert "restore of snapshot s cancelled" in out
        assert project.state() == changed


def test_completion_offers_snapshot_names(project):
    for name in ("alpha", "beta"):
        assert project.run("take", name).rc == 0
    for command in ("restore", "delete", "rm"):
        r = project.etc.run(["__complete", "project", "snapshot", command, ""], as_user=True, cwd=project.path)
        assert r.rc == 0, r
        assert r.out.splitlines()[:-1] == ["alpha", "beta"], r
    r = project.etc.run(["__complete", "project", "snapshot", "restore", "alpha", ""], as_user=True,
                        cwd=project.path)
    assert r.out.splitlines()[:-1] == [], r


def test_outside_a_project_and_unreachable_server(project, ws):
    r = project.run("list", cwd=ws.home)
    assert r.rc == 1, r
    assert r.err_lines == ["not in a project directory"], r

    conf = project.path / "conf" / "odoo.conf"
    conf.write_text(project.pg.odoo_conf(project.dbname, port=1))
    r = project.run("take", "x")
    assert r.rc == 1, r
    assert r.err_lines[0] == "taking snapshot x", r
    assert len(r.err_lines) == 2 and r.err_lines[1].startswith("could not take snapshot x: cannot open database: "), r
    assert [s for s in project.list_json()] == []
