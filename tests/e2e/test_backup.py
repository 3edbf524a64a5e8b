"""`zun project backup` against the shared PostgreSQL server in its container:
pg_dump, psql and pg_restore run inside it, zun reaches it by name through a
private hosts file. Backups are zips laid out as Odoo's database manager
writes them (dump.sql, filestore/..., manifest.json)."""

import contextlib
import hashlib
import io
import json
import os
import random
import re
import signal
import subprocess
import time
import zipfile

import pexpect
import psycopg2
import pytest

from conftest import chown_tree, incus, incus_env, plain
from dbserver import SHARED_HOST, SHARED_PASSWORD, SHARED_USER, use_shared
from odoo_db import fill_odoo_database
from private_etc import Etc

HOST = SHARED_HOST


class Project:
    def __init__(self, ws, name, template=None, container=False):
        self.ip = use_shared(ws, HOST, username=SHARED_USER, password=SHARED_PASSWORD)
        self.ws = ws
        self.name = name
        self.dbname = f"{name.replace('-', '_')}_local"
        self.path = ws.make_project(name, checkout=container)
        if not container:
            ws.instances.clear()  # no project container is needed
        conf = self.path / "conf" / "odoo.conf"
        conf.write_text(conf.read_text() + f"db_host = {HOST}\ndb_port = 5432\ndb_user = {SHARED_USER}\n"
                        f"db_password = {SHARED_PASSWORD}\ndb_name = {self.dbname}\n")
        self.filestore = self.path / "data" / "filestore" / self.dbname
        with self.connect("postgres") as conn:
            conn.autocommit = True
            with conn.cursor() as cur:
                cur.execute(f'drop database if exists "{self.dbname}" with (force)')
                cur.execute(f'create database "{self.dbname}"' + (f' template "{template}"' if template else ''))
        with self.connect(self.dbname) as conn:
            fill_odoo_database(conn, partners=40, users={"admin": ("a", True)})
            with conn, conn.cursor() as cur:
                cur.execute("create table ir_module_module (id serial primary key, name varchar, "
                            "state varchar, latest_version varchar)")
                cur.execute("insert into ir_module_module (name, state, latest_version) values "
                            "('base', 'installed', '17.0.1.3'), ('sale', 'installed', '17.0.1.2'), "
                            "('crm', 'uninstalled', null)")
        for i in range(12):
            self.add_file(f"attachment {i}".encode() * (i + 1))
        chown_tree(self.path)
        self.etc = Etc(ws, f"127.0.0.1 localhost\n{self.ip} {HOST}.local\n".encode())

    def connect(self, dbname):
        return contextlib.closing(psycopg2.connect(host=self.ip, user=SHARED_USER, password=SHARED_PASSWORD,
                                                   dbname=dbname, connect_timeout=10))

    def add_file(self, blob):
        sha = hashlib.sha1(blob).hexdigest()
        path = self.filestore / sha[:2] / sha
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(blob)
        return path

    def run(self, *args):
        return self.etc.run(["project", "backup", *args], as_user=True, cwd=self.path)

    def start(self, *args):
        """zun started in a session of its own, so that a kill reaches what it runs."""
        return subprocess.Popen(self.etc.argv(list(args), as_user=True), env=self.etc.env(), cwd=self.path,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)

    def sql(self, statement, dbname=None):
        with self.connect(dbname or self.dbname) as conn, conn, conn.cursor() as cur:
            cur.execute(statement)
            return cur.fetchall() if cur.description else None

    def db_state(self):
        partners = self.sql("select count(*), coalesce(sum(hashtext(name || coalesce(email, ''))), 0) "
                            "from res_partner")
        return partners, self.sql("select string_agg(login, ',' order by login) from res_users")

    def files(self):
        out = {}
        for path in sorted(self.filestore.rglob("*")):
            if path.is_file():
                out[str(path.relative_to(self.filestore))] = path.read_bytes()
        return out

    def state(self):
        return self.db_state(), self.files()

    def change(self, tag):
        self.sql(f"insert into res_partner (name, email) select '{tag}' || g, 'x@y' from generate_series(1, 5) g")
        self.sql("delete from res_partner where id in (select id from res_partner where id not in "
                 "(select partner_id from res_users where partner_id is not null) order by id limit 2)")
        self.add_file(tag.encode())
        next(p for p in sorted(self.filestore.rglob("*")) if p.is_file()).unlink()
        chown_tree(self.path / "data")

    def databases(self):
        rows = self.sql("select datname from pg_database where datname like %s" % repr(self.dbname + "%"),
                        "postgres")
        return sorted(r[0] for r in rows)

    def backups(self):
        return self.path / ".zun" / "backups"


def kill(proc):
    with contextlib.suppress(ProcessLookupError):
        os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()


def test_backup_round_trip_writes_odoo_layout_and_restores_the_state(ws, shared_db_server):
    p = Project(ws, "bak-round")
    before = p.state()
    r = p.run("take", "first")
    assert r.rc == 0, r
    zip_path = p.backups() / "first.zip"
    assert zip_path.is_file()

    with zipfile.ZipFile(zip_path) as z:
        assert z.testzip() is None
        names = z.namelist()
        assert names[0] == "dump.sql"
        expected_files = {"filestore/" + rel: data for rel, data in before[1].items()}
        assert sorted(names) == sorted(["dump.sql", "manifest.json", *expected_files]), names
        for name, data in expected_files.items():
            assert z.read(name) == data, name
        dump = z.read("dump.sql").decode()
        assert "CREATE TABLE public.res_partner" in dump and "OWNER TO" not in dump
        manifest = json.loads(z.read("manifest.json"))
    assert manifest["odoo_dump"] == "1" and manifest["db_name"] == p.dbname
    assert manifest["modules"] == {"base": "17.0.1.3", "sale": "17.0.1.2"}
    assert manifest["pg_version"] == "15.0"
    assert manifest["version"] == manifest["major_version"] and manifest["version_info"][3] == "final"

    r = p.run("list", "--json")
    assert r.rc == 0, r
    assert [b["name"] for b in json.loads(r.out)] == ["first"]
    assert p.run("take", "first").rc != 0  # never replaced

    p.change("after")
    assert p.state() != before
    r = p.run("restore", "first")  # no terminal, no --yes: nothing happens
    assert r.rc != 0 and p.state() != before, r
    r = p.run("restore", "first", "--yes")
    assert r.rc == 0, r
    assert p.state() == before
    assert p.databases() == [p.dbname]
    assert sorted(os.listdir(p.filestore.parent)) == [p.dbname]
    owner = p.sql("select tableowner from pg_tables where tablename = 'res_partner'")
    assert owner == [(SHARED_USER,)]

    r = p.run("delete", "first")
    assert r.rc == 0 and not zip_path.exists(), r
    assert p.run("delete", "first").rc != 0


def odoo_zip(dump_sql, files):
    """A zip as Odoo's database manager writes it (Python's zipfile, deflated)."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_DEFLATED) as z:
        z.writestr("dump.sql", dump_sql)
        for rel, data in files.items():
            z.writestr("filestore/" + rel, data)
        z.writestr("manifest.json", json.dumps({"odoo_dump": "1", "db_name": "prod", "version": "17.0",
                                                "version_info": [17, 0, 0, "final", 0],
                                                "major_version": "17.0", "pg_version": "15.0",
                                                "modules": {"base": "17.0.1.3"}}))
    return buffer.getvalue()


NEUTRALIZE_TABLES = """
create table ir_mail_server (id serial primary key, name varchar, active boolean);
insert into ir_mail_server (name, active) values ('smtp', true), ('old', false), ('other', true);
create table fetchmail_server (id serial primary key, name varchar, active boolean);
insert into fetchmail_server (name, active) values ('imap', true);
create table ir_cron (id serial primary key, name varchar, active boolean);
insert into ir_cron (name, active) values ('a', true), ('b', true), ('c', true);
create table payment_provider (id serial primary key, name varchar, state varchar);
insert into payment_provider (name, state) values ('stripe', 'enabled'), ('demo', 'test'), ('x', 'disabled');
create table ir_config_parameter (id serial primary key, key varchar unique, value text);
"""


@pytest.mark.parametrize("with_tables", [True, False], ids=["tables", "no-tables"])
def test_odoo_zip_restores_and_neutralize_reports_each_table(ws, shared_db_server, with_tables):
    p = Project(ws, "bak-neutral" if with_tables else "bak-plain")
    dump = "create table note (id int primary key, body text);\ninsert into note values (1, 'prod');\n"
    if with_tables:
        dump += NEUTRALIZE_TABLES
    files = {"ab/abcdef": b"one", "cd/cdef01": b"two" * 1000}
    source = ws.root / "prod.zip"
    source.write_bytes(odoo_zip(dump, files))
    chown_tree(source)
    r = p.run("restore", str(source), "--yes", "--neutralize")
    assert r.rc == 0, r
    assert p.sql("select body from note") == [("prod",)]
    assert p.files() == files
    assert "restored" in r.err and "Odoo 17.0" in r.err, r
    if with_tables:
        assert p.sql("select count(*) from ir_mail_server where active") == [(0,)]
        assert p.sql("select count(*) from fetchmail_server where active") == [(0,)]
        assert p.sql("select count(*) from ir_cron where active") == [(0,)]
        assert p.sql("select name, state from payment_provider order by id") == [
            ("stripe", "disabled"), ("demo", "test"), ("x", "disabled")]
        assert p.sql("select value from ir_config_parameter where key = 'database.is_neutralized'") == [("True",)]
        for line in ["(ir_mail_server): 2 row(s) changed", "(fetchmail_server): 1 row(s) changed",
                     "(ir_cron): 3 row(s) changed", "(payment_provider): 1 row(s) changed",
                     "(ir_config_parameter): 1 row(s) changed", "no table payment_acquirer"]:
            assert line in r.err, (line, r)
    else:
        for table in ["ir_mail_server", "fetchmail_server", "ir_cron", "payment_provider", "ir_config_parameter"]:
            assert f"no table {table}" in r.err, (table, r)


def test_plain_and_custom_dumps_restore_with_a_filestore_folder(ws, shared_db_server):
    p = Project(ws, "bak-dumps")
    before = p.state()
    for fmt in ["p", "c"]:
        dump = ws.root / f"dump.{fmt}"
        with open(dump, "wb") as out:
            subprocess.run(["pg_dump", "--no-owner", "-F", fmt, "-h", p.ip, "-U", SHARED_USER,
                            p.dbname], env={"PATH": "/usr/bin:/bin", "PGPASSWORD": SHARED_PASSWORD},
                           stdout=out, check=True, timeout=120)
        store = ws.root / f"store-{fmt}"
        subprocess.run(["cp", "-a", str(p.filestore), str(store)], check=True)
        chown_tree(ws.root)
        p.change("changed-" + fmt)
        r = p.run("restore", str(dump), "--filestore", str(store), "--yes")
        assert r.rc == 0, r
        assert p.state() == before, fmt
    # A file that fails to load leaves the project as it was.
    p.change("kept")
    kept = p.state()
    bad = ws.root / "bad.sql"
    bad.write_text("create table x (id int);\nselect 1;\nthis is not sql;\n")
    chown_tree(bad)
    r = p.run("restore", str(bad), "--yes")
    assert r.rc != 0, r
    # psql's error follows the failure's line; its results are not shown.
    failure = next(i for i, line in enumerate(r.err_lines) if line.startswith("could not restore"))
    assert "psql ended with exit status 3" in r.err_lines[failure], r
    assert any("ERROR:" in line and "syntax error" in line for line in r.err_lines[failure + 1:]), r
    assert "(1 row)" not in r.out + r.err, r
    assert p.state() == kept
    assert p.databases() == [p.dbname]
    assert sorted(os.listdir(p.filestore.parent)) == [p.dbname]


def plain_dump(ws, p, name="prod.sql"):
    dump = ws.root / name
    with open(dump, "wb") as out:
        subprocess.run(["pg_dump", "--no-owner", "-h", p.ip, "-U", SHARED_USER, p.dbname],
                       env={"PATH": "/usr/bin:/bin", "PGPASSWORD": SHARED_PASSWORD}, stdout=out, check=True,
                       timeout=120)
    chown_tree(dump)
    return dump


def restore_question(ws, p, *args):
    """The confirmation a restore asks on a terminal, answered no."""
    child = ws.spawn(["project", "backup", "restore", *args], cwd=p.path)
    child.expect(r"Are you sure you want to (.*?)\?", timeout=120)
    question = re.sub(r"\s+", "", plain(child.match.group(1)))
    child.send("n")
    child.send("\r")
    child.expect(pexpect.EOF, timeout=120)
    child.close()
    return question


def test_plain_dump_restore_keeps_the_filestore_unless_told_otherwise(ws, shared_db_server):
    p = Project(ws, "bak-keepfiles")
    db_before = p.db_state()
    dump = plain_dump(ws, p)
    p.change("after-dump")
    files = p.files()
    assert files

    # The question says what happens to the files; declined, nothing changes.
    assert restore_question(ws, p, str(dump)) == re.sub(
        r"\s+", "", f"replace the project's database with {dump} (its filestore stays as it is)")
    assert restore_question(ws, p, str(dump), "--empty-filestore") == re.sub(
        r"\s+", "", f"replace the project's database with {dump} and empty its filestore")
    assert p.files() == files

    r = p.run("restore", str(dump), "--yes")
    assert r.rc == 0, r
    assert p.db_state() == db_before
    assert p.files() == files, "the project's attachments went with a dump that has none"
    assert f"the filestore of {len(files)} files kept" in r.err, r
    # psql's results stay out of the output.
    for noise in ["set_config", "(1 row)", "setval"]:
        assert noise not in r.out + r.err, (noise, r)
    assert p.databases() == [p.dbname]

    r = p.run("restore", str(dump), "--yes", "--empty-filestore")
    assert r.rc == 0, r
    assert p.db_state() == db_before
    assert p.files() == {}


@pytest.mark.parametrize("args,error", [
    (["--filestore", "/tmp", "--empty-filestore"], "--filestore and --empty-filestore exclude each other"),
    (["--empty-filestore"], "is a backup zip with its own filestore"),
], ids=["both", "zip"])
def test_restore_refuses_filestore_flags_that_cannot_apply(ws, shared_db_server, args, error):
    p = Project(ws, "bak-flags")
    assert p.run("take", "z").rc == 0
    p.change("after")
    before = p.state()
    r = p.run("restore", "z", "--yes", *args)
    assert r.rc != 0, r
    assert len(r.err_lines) == 1 and error in r.err_lines[0], r
    assert p.state() == before


def test_kill_during_restore_leaves_old_or_restored_state(ws, shared_db_server):
    p = Project(ws, "bak-kill")
    for i in range(300):
        p.add_file(f"more {i}".encode() * 50)
    chown_tree(p.path)
    restored = p.state()
    assert p.run("take", "k").rc == 0
    p.change("old")
    old = p.state()
    seen = set()
    interrupted = 0
    for delay in [0.05, 0.15, 0.3, 0.6, 0.9, 1.2, 1.6, 2.0]:
        proc = p.start("project", "backup", "restore", "k", "--yes")
        time.sleep(delay)
        kill(proc)
        interrupted += (p.backups() / ".journal.json").exists()
        # The next backup command finishes or undoes what the killed run left.
        r = p.run("list")
        assert r.rc == 0, r
        state = p.state()
        assert state in (old, restored), delay
        seen.add("restored" if state == restored else "old")
        assert p.databases() == [p.dbname]
        assert sorted(os.listdir(p.filestore.parent)) == [p.dbname]
        assert not (p.backups() / ".journal.json").exists()
        if state == restored:
            p.change(f"again{delay}")
            old = p.state()
    # Some kill landed inside a restore, or the loop proved nothing.
    assert interrupted > 0, seen


def test_project_reset_after_a_killed_restore_settles_its_journal(ws, shared_db_server):
    p = Project(ws, "bak-reset", container=True)
    for i in range(200):
        p.add_file(f"more {i}".encode() * 50)
    chown_tree(p.path)
    r = ws.run(["instance", "create"], cwd=p.path)
    assert r.rc == 0, r
    incus("start", p.name)
    assert p.run("take", "k").rc == 0

    # Killed as soon as its journal is written: the restore is half done.
    journal = p.backups() / ".journal.json"
    proc = p.start("project", "backup", "restore", "k", "--yes")
    deadline = time.monotonic() + 60
    while not journal.exists() and proc.poll() is None and time.monotonic() < deadline:
        time.sleep(0.005)
    kill(proc)
    assert journal.exists(), "the restore ended before it could be killed"

    r = p.etc.run(["project", "reset", "--yes"], as_user=True, cwd=p.path)
    assert r.rc == 0, r
    assert "project reset complete" in r.err_lines, r
    assert not journal.exists()
    assert p.databases() == [], "the restore's databases go with the project's"
    assert list((p.path / "data").iterdir()) == []
    # Backup commands work on: nothing is left for them to finish.
    r = p.run("list")
    assert r.rc == 0, r
    r = p.run("restore", "k", "--yes")
    assert r.rc == 0, r
    assert p.databases() == [p.dbname]


def test_concurrent_snapshot_and_backup_restores_killed_end_in_one_state(ws, shared_db_server, capsys):
    p = Project(ws, "bak-both")
    for i in range(300):
        p.add_file(f"more {i}".encode() * 50)
    chown_tree(p.path)
    assert p.etc.run(["project", "snapshot", "take", "s"], as_user=True, cwd=p.path).rc == 0
    snapshot = p.state()
    p.change("backup")
    assert p.run("take", "k").rc == 0
    backup = p.state()
    p.change("live")
    whole = [snapshot, backup, p.state()]
    databases = p.databases()  # the project's and the snapshot's

    rng = random.Random(20261218)
    tries = mixed = interrupted = strays = 0
    began = time.monotonic()
    # Restores of this small project are quick, so a kill can miss them
    # all: the loop goes on until one landed inside a restore.
    while (tries < 12 or interrupted == 0) and time.monotonic() - began < 120:
        tries += 1
        first, second = (("backup", "restore", "k"), ("snapshot", "restore", "s"))[::rng.choice((1, -1))]
        procs = [p.start("project", *first, "--yes")]
        time.sleep(rng.uniform(0, 0.5))
        procs.append(p.start("project", *second, "--yes"))
        time.sleep(rng.uniform(0, 0.8))
        for proc in procs:
            kill(proc)
        journals = [p.path / ".zun" / folder / ".journal.json" for folder in ("backups", "snapshots")]
        interrupted += any(j.exists() for j in journals)
        # The next command finishes or undoes whatever the kills left.
        r = p.run("list")
        assert r.rc == 0, r
        state = p.state()
        if state not in whole:
            mixed += 1
        # A restore's database that the server created only after the next
        # command had settled the journal is counted, not yet refused.
        strays += p.databases() != databases
    with capsys.disabled():
        print(f"\nconcurrent snapshot and backup restores killed: {tries} tries, {interrupted} cut mid-way, "
              f"{mixed} mixed states, {strays} with a restore's database left")
    assert mixed == 0
    assert interrupted > 0, "no kill landed inside a restore: the loop proved nothing"


def server_file(path):
    """The text of `path` in the database server's instance, None when it is not there."""
    proc = subprocess.run(["incus", "exec", HOST, "--", "cat", path], env=incus_env(), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)
    return proc.stdout if proc.returncode == 0 else None


# Dumps that reach outside the database they are loaded into. {victim} is
# another project's live database. Each is refused and changes nothing.
HOSTILE_DUMPS = [
    ("shell", "create table note (id int);\n\\! id > /tmp/zun-hostile\n",
     "the dump runs the psql command \\! at line 2, which a restore does not allow"),
    ("copy-to-program", "create table note (id int);\nCOPY (select 1) TO PROGRAM 'id > /tmp/zun-hostile';\n",
     "psql ended with exit status"),
    ("connect", "\\connect {victim}\nUPDATE res_partner SET name = 'gone';\nSELECT 1/0;\n",
     "the dump switches to another database at line 1 (\\connect)"),
    ("connect-mid-line", "select 1; \\connect {victim}\nUPDATE res_partner SET name = 'gone';\n",
     "psql ended with exit status"),
    ("create-database", "CREATE DATABASE {victim}_x;\n", "the dump creates a database at line 1"),
]


@pytest.mark.parametrize("name,dump,error", HOSTILE_DUMPS, ids=[case[0] for case in HOSTILE_DUMPS])
def test_hostile_dumps_are_refused_and_change_nothing(ws, shared_db_server, name, dump, error):
    p = Project(ws, "bak-hostile")
    victim = Project(ws, "bak-victim")
    incus("exec", HOST, "--", "rm", "-f", "/tmp/zun-hostile")
    before, victim_before = p.state(), victim.state()
    source = ws.root / f"{name}.sql"
    source.write_text(dump.format(victim=victim.dbname))
    chown_tree(source)
    r = p.run("restore", str(source), "--yes")
    assert r.rc != 0, r
    assert sum(error in line for line in r.err_lines) == 1, r
    # The failure's line, then at most what psql said about it.
    failure = [i for i, line in enumerate(r.err_lines) if line.startswith("could not restore")]
    assert len(failure) == 1 and error in r.err_lines[failure[0]], r
    assert all(line.startswith(("psql:", "ERROR:", "HINT:", "DETAIL:", "LINE ", "^", "CONTEXT:"))
               for line in r.err_lines[failure[0] + 1:]), r
    assert p.state() == before and victim.state() == victim_before
    assert p.databases() == [p.dbname] and victim.databases() == [victim.dbname]
    assert server_file("/tmp/zun-hostile") is None
    assert p.sql("select count(*) from pg_roles where rolname like 'zun\\_load\\_%'", "postgres") == [(0,)]


def test_dump_loads_as_a_role_without_rights_and_the_login_owns_the_result(ws, shared_db_server):
    p = Project(ws, "bak-owner")
    incus("exec", HOST, "--", "rm", "-f", "/tmp/zun-loaded-as")
    # A psql command in the middle of a line is psql's too: it runs, as an
    # account without rights in the server.
    dump = ("create table note (id int primary key, who text);\n"
            "insert into note select 1, current_user || ' ' || "
            "(select rolsuper from pg_roles where rolname = current_user);\n"
            "select 1; \\! id -un > /tmp/zun-loaded-as\n")
    source = ws.root / "owner.sql"
    source.write_text(dump)
    chown_tree(source)
    r = p.run("restore", str(source), "--yes")
    assert r.rc == 0, r
    who = p.sql("select who from note")[0][0]
    assert who.startswith("zun_load_") and who.endswith(" false"), who
    assert server_file("/tmp/zun-loaded-as") == "nobody\n"
    assert p.sql("select tableowner from pg_tables where tablename = 'note'") == [(SHARED_USER,)]
    assert p.sql("select pg_get_userbyid(datdba) from pg_database where datname = current_database()") == [
        (SHARED_USER,)]
    assert p.sql("select count(*) from pg_roles where rolname like 'zun\\_load\\_%'", "postgres") == [(0,)]


def test_dump_made_with_clean_and_create_is_refused_with_one_line(ws, shared_db_server):
    p = Project(ws, "bak-create")
    dump = ws.root / "create.sql"
    with open(dump, "wb") as out:
        subprocess.run(["pg_dump", "--clean", "--create", "-h", p.ip, "-U", SHARED_USER, p.dbname],
                       env={"PATH": "/usr/bin:/bin", "PGPASSWORD": SHARED_PASSWORD}, stdout=out, check=True,
                       timeout=120)
    chown_tree(dump)
    p.change("after-dump")
    before = p.state()
    r = p.run("restore", str(dump), "--yes")
    assert r.rc != 0, r
    refusals = [line for line in r.err_lines if "make it without --create" in line]
    assert len(refusals) == 1 and "the dump drops a database" in refusals[0], r
    assert p.state() == before
    assert p.databases() == [p.dbname]


def test_backup_of_a_database_made_from_template_odoo_restores_with_its_extensions(ws, shared_db_server):
    # Project databases come from template_odoo, whose extensions belong to
    # the login; the dump names them (CREATE EXTENSION, COMMENT ON EXTENSION)
    # and an index uses one, while the dump is loaded by a role without rights.
    p = Project(ws, "bak-ext", template="template_odoo")
    extensions = p.sql("select extname from pg_extension where extname <> 'plpgsql' order by 1")
    assert ("pg_trgm",) in extensions and ("pg_stat_statements",) in extensions, extensions
    p.sql("create index res_partner_name_trgm on res_partner using gin (name gin_trgm_ops)")
    before = p.state()
    r = p.run("take", "ext")
    assert r.rc == 0, r
    with zipfile.ZipFile(p.backups() / "ext.zip") as z:
        dump = z.read("dump.sql").decode()
    assert "CREATE EXTENSION IF NOT EXISTS pg_trgm" in dump and "COMMENT ON EXTENSION pg_trgm" in dump

    p.change("after")
    r = p.run("restore", "ext", "--yes")
    assert r.rc == 0, r
    assert p.state() == before
    assert p.databases() == [p.dbname]
    assert p.sql("select extname from pg_extension where extname <> 'plpgsql' order by 1") == extensions
    assert p.sql("select indexdef like '%gin_trgm_ops%' from pg_indexes "
                 "where indexname = 'res_partner_name_trgm'") == [(True,)]
    owner = p.sql("select tableowner from pg_tables where tablename = 'res_partner'")
    assert owner == [(SHARED_USER,)]
    assert p.sql("select count(*) from pg_roles where rolname like 'zun\\_load\\_%'", "postgres") == [(0,)]
