"""`zun project reset` with a real project instance and a real database server."""

import subprocess
import time

import pexpect

from conftest import incus, instance_state, plain, start_and_wait_ipv4
from dbserver import ensure_running, in_order, psql, server_ip, shared_server, use_shared  # noqa: F401

STEPS = ["stopping the instance", "removing data files", "dropping database", "project reset complete"]
PG_PASSWORD = "pgquirtzel"


def make_project(ws, name, server, database):
    """A project whose odoo.conf names `database` on `server`, with a running instance and data."""
    p = ws.make_project(name)
    conf = p / "conf" / "odoo.conf"
    conf.write_text(conf.read_text() + f"db_host = {server}\ndb_port = 5432\ndb_user = odoo\n"
                    f"db_password = quirtzel\ndb_name = {database}\n")
    r = ws.run(["instance", "create"], cwd=p)
    assert r.rc == 0, r
    start_and_wait_ipv4(name)
    (p / "data" / "filestore" / database).mkdir(parents=True)
    (p / "data" / "filestore" / database / "blob").write_text("attachment\n")
    (p / "data" / "sessions").write_text("session\n")
    from conftest import chown_tree
    chown_tree(p / "data")
    return p


def databases(server):
    ip = ensure_running(server)
    rows = psql(ip, "postgres", PG_PASSWORD, "select datname from pg_database").stdout.split()
    return set(rows)


def wait_for_session(server, database):
    ip = server_ip(server)
    for _ in range(100):
        count = psql(ip, "postgres", PG_PASSWORD,
                     f"select count(*) from pg_stat_activity where datname = '{database}'").stdout
        if count.strip() != "0":
            return
        time.sleep(0.1)
    raise AssertionError(f"no session on {database}")


def create_database(server, name):
    psql(ensure_running(server), "postgres", PG_PASSWORD, f'create database "{name}"')


def test_reset_empties_data_drops_database_and_stops_instance(ws, shared_server):
    use_shared(ws, shared_server)
    p = make_project(ws, "reset-full", shared_server, "reset_full_local")
    create_database(shared_server, "reset_full_local")
    # A session on the database does not keep it from being dropped.
    session = subprocess.Popen(
        ["psql", "-X", "-h", server_ip(shared_server), "-U", "postgres", "-d", "reset_full_local",
         "-c", "select pg_sleep(120)"],
        env={"PATH": "/usr/bin:/bin", "PGPASSWORD": PG_PASSWORD}, stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_session(shared_server, "reset_full_local")
        r = ws.run(["project", "reset", "--yes"], cwd=p)
        assert session.wait(timeout=30) != 0, "the session was not ended by the drop"
    finally:
        session.kill()
        session.wait()
    assert r.rc == 0, r
    assert in_order(r.err_lines, STEPS), r
    assert (p / "data").is_dir() and list((p / "data").iterdir()) == []
    assert "reset_full_local" not in databases(shared_server)
    assert instance_state("reset-full")["status"] == "Stopped"
    assert (p / "conf" / "odoo.conf").exists()


def test_reset_of_a_missing_database_completes(ws, shared_server):
    use_shared(ws, shared_server)
    p = make_project(ws, "reset-nodb", shared_server, "reset_nodb_local")
    r = ws.run(["project", "reset", "--yes"], cwd=p)
    assert r.rc == 0, r
    assert in_order(r.err_lines, STEPS), r


def test_reset_with_stopped_server_fails_after_stop_and_emptying(ws, shared_server):
    use_shared(ws, shared_server)
    p = make_project(ws, "reset-dbdown", shared_server, "reset_dbdown_local")
    incus("stop", shared_server)
    try:
        r = ws.run(["project", "reset", "--yes"], cwd=p)
    finally:
        ensure_running(shared_server)
    assert r.rc != 0, r
    assert in_order(r.err_lines, STEPS[:3]), r
    assert "project reset complete" not in r.err_lines
    failed = [line for line in r.err_lines
              if line.startswith("could not drop postgresql database reset_dbdown_local error: ")]
    assert len(failed) == 1, r
    assert list((p / "data").iterdir()) == []
    assert instance_state("reset-dbdown")["status"] == "Stopped"


def test_unreadable_odoo_conf_changes_nothing(ws, shared_server):
    use_shared(ws, shared_server)
    p = make_project(ws, "reset-noconf", shared_server, "reset_noconf_local")
    create_database(shared_server, "reset_noconf_local")
    (p / "conf" / "odoo.conf").chmod(0o000)
    r = ws.run(["project", "reset", "--yes"], cwd=p)
    assert r.rc != 0, r
    assert any(line.startswith("cannot open odoo.conf file") for line in r.err_lines), r
    assert "stopping the instance" not in r.err_lines
    assert instance_state("reset-noconf")["status"] == "Running"
    assert (p / "data" / "sessions").exists()
    assert "reset_noconf_local" in databases(shared_server)


def test_declined_or_unconfirmed_reset_changes_nothing(ws, shared_server):
    use_shared(ws, shared_server)
    p = make_project(ws, "reset-no", shared_server, "reset_no_local")
    create_database(shared_server, "reset_no_local")

    r = ws.run(["project", "reset"], cwd=p)
    assert r.rc != 0, r
    assert r.err_lines == ["cannot ask for --yes: standard input is not a terminal (give them as flags)"], r

    child = ws.spawn(["project", "reset"], cwd=p)
    child.expect_exact("Are you sure you want to reset the project?")
    child.send("n")
    child.send("\r")
    child.expect(pexpect.EOF, timeout=60)
    child.close()
    out = plain(child.before)
    assert child.exitstatus != 0, out
    assert "reset the project canceled" in out

    assert instance_state("reset-no")["status"] == "Running"
    assert (p / "data" / "sessions").exists()
    assert "reset_no_local" in databases(shared_server)


def test_outside_a_project_only_the_error_line(ws):
    r = ws.run(["project", "reset", "--yes"], cwd=ws.projects)
    assert r.rc != 0, r
    assert r.err_lines == ["not in a project directory"], r
