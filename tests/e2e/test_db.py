"""The shared database server against a real PostgreSQL 15 in a real
container: db reset, db start|stop|restart|logs|psql|exec, psql in a project
and project reset. One server (with quotes in its role name and passwords)
serves the whole file; the tests that replace it come last."""

import json
import subprocess
import time

import pexpect
import psycopg2
import pytest

from conftest import (STATE, TEST_USER, Workspace, chown_tree, exec_in, fresh_dir, incus, instance_exists,
                      instance_state, ipv4_of, plain, start_and_wait_ipv4)
from dbserver import (RESET_LINES, SHARED_HOST, SHARED_PASSWORD, SHARED_PG_PASSWORD, SHARED_USER, command_lines, ensure_running, has_mark, in_order, mark, psql,
                      reset, run_with_input, server_ip, use_db, use_shared, wait_ready)
from odoo_db import fill_odoo_database, wait_for_standin
from private_etc import Etc

HOST = SHARED_HOST
USER = SHARED_USER
PASSWORD = SHARED_PASSWORD
PG_PASSWORD = SHARED_PG_PASSWORD
NO_TTY = "cannot ask for --yes: standard input is not a terminal (give them as flags)"
SPAWN_TIMEOUT = 180


class Server:
    host = HOST
    created = None  # the Result of the db reset that made it


@pytest.fixture
def server(shared_db_server):
    Server.created = shared_db_server
    return Server


def use_server(ws, **settings):
    values = dict(username=USER, password=PASSWORD, pg_password=PG_PASSWORD)
    values.update(settings)
    return use_shared(ws, HOST, **values)


def check_server(host, username, password, pg_password):
    """Both roles log in over TCP from the host; template_odoo is set up for the Odoo role."""
    ip = server_ip(host)
    assert psql(ip, "postgres", pg_password, "select current_user").stdout.strip() == "postgres"
    assert psql(ip, username, password, "select current_user").stdout.strip() == username
    assert psql(ip, "postgres", pg_password + "x", "select 1", check=False).returncode != 0
    assert psql(ip, "postgres", pg_password,
                "select datistemplate from pg_database where datname = 'template_odoo'"
                ).stdout.strip() == "t"
    owners = psql(ip, username, password,
                  "select e.extname || '|' || r.rolname from pg_extension e "
                  "join pg_roles r on r.oid = e.extowner order by 1", database="template_odoo")
    rows = set(owners.stdout.split("\n"))
    assert f"pg_stat_statements|{username}" in rows, owners.stdout
    assert f"pg_trgm|{username}" in rows, owners.stdout


def finish(child, timeout=SPAWN_TIMEOUT):
    child.expect(pexpect.EOF, timeout=timeout)
    child.close()
    return plain(child.before), child.exitstatus


# --- db reset -----------------------------------------------------------------

def test_reset_without_server_sets_up_roles_with_quotes(server):
    r = server.created
    lines = r.err_lines
    assert in_order(lines, RESET_LINES[:1] + ["Database instance does not exist, skipping destroy"]
                    + RESET_LINES[1:] + [f"{HOST} stopped", f"{HOST} started"]), r
    assert not any(line.startswith(("Stopping", "warning: failed to delete")) for line in lines), r
    vector = [line for line in lines
              if line.startswith("warning: create extension vector on template failed: ")]
    assert len(vector) == 1, r
    assert not any(line.startswith(("failed", "warning: create template", "warning: update",
                                    "warning: create extension pg_")) for line in lines), r
    assert instance_state(HOST)["status"] == "Running"
    check_server(HOST, USER, PASSWORD, PG_PASSWORD)
    # The wait for the image to unpack is told; psql's command tags are no data.
    assert f"creating {HOST} from image pg-e2e (CPU allowance 25 %, memory 4GiB)" in lines, r
    assert r.out == "", r
    # The server gets the projects' CPU allowance (incus.limit_cpu_allowance):
    # every project waits on it.
    assert incus("config", "get", HOST, "limits.cpu.allowance").strip() == "25%"
    ip = server_ip(HOST)
    assert f"{HOST} has the address {ip}: run sudo zun hosts so that {HOST}.local reaches it" in lines, r


@pytest.mark.parametrize("answers", [["n"], ["y", "n"]], ids=["first-no", "second-no"])
def test_reset_declined_leaves_server_untouched(ws, server, answers):
    use_server(ws)
    mark(HOST)
    child = ws.spawn(["db", "reset"])
    child.expect_exact(f"Are you sure you want to reset the {HOST} database server and remove every database on it?",
                       timeout=SPAWN_TIMEOUT)
    for n, key in enumerate(answers):
        if n == 1:
            child.expect_exact(f"Are you really sure you want to reset the {HOST} database server and remove "
                               "every database on it?")
        child.send(key)
        child.send("\r")
    out, status = finish(child)
    assert status == 0, out
    assert "reset of the database server cancelled" in out
    assert "Destroy Database Instance" not in out
    assert instance_state(HOST)["status"] == "Running" and has_mark(HOST)


def test_reset_without_terminal_or_yes_changes_nothing(ws, server):
    use_server(ws)
    mark(HOST)
    r = ws.run(["db", "reset"])
    assert r.rc != 0, r
    assert r.err_lines == [NO_TTY], r
    assert instance_state(HOST)["status"] == "Running" and has_mark(HOST)


def test_reset_with_missing_image_keeps_the_old_server(ws, server):
    use_server(ws, image="no-such-db-image")
    mark(HOST)
    r = reset(ws)
    assert r.rc != 0, r
    assert r.err_lines == ['image "no-such-db-image" not found: build it with zun image build '
                           'no-such-db-image (or download it with zun baseupdate)'], r
    assert instance_state(HOST)["status"] == "Running" and has_mark(HOST)


def test_reset_refuses_a_host_that_is_no_instance_name(ws, server):
    # Spliced into the daemon's paths, "x/../<server>" once reached the
    # server itself, which the reset then deleted.
    use_server(ws)
    use_db(ws, f"x/../{HOST}", username=USER, password=PASSWORD, pg_password=PG_PASSWORD)
    mark(HOST)
    r = reset(ws)
    assert r.rc != 0, r
    assert r.err_lines == [f'database.host in zun.yaml: "x/../{HOST}" is not a valid instance name (1 to 63 '
                           'letters, digits and hyphens, starting with a letter and not ending with a hyphen)'], r
    assert instance_state(HOST)["status"] == "Running" and has_mark(HOST)


def test_reset_stops_at_a_failing_role_statement_and_fails(ws):
    # The Odoo role may not be called postgres: CREATE ROLE then fails.
    use_db(ws, "dbfatal", username="postgres")
    r = reset(ws)
    assert r.rc != 0, r
    failed = [i for i, line in enumerate(r.err_lines) if line.startswith("failed to create role: ")]
    assert len(failed) == 1, r
    # psql's own words, under the line that names the statement.
    assert any('ERROR:  role "postgres" already exists' in line for line in r.err_lines[failed[0] + 1:]), r
    assert all("ERROR" in line or line.startswith("psql:") for line in r.err_lines[failed[0] + 1:]), r
    assert "Create template database" not in r.err_lines
    assert "Restart PostgreSQL instance" not in r.err_lines
    assert "Error executing command" not in r.out
    assert instance_state("dbfatal")["status"] == "Running"


# --- db start, stop, restart, logs, psql, exec -------------------------------------

def test_stop_start_and_restart_print_their_lines_and_states(ws, server):
    use_server(ws)
    r = ws.run(["db", "stop"])
    assert r.rc == 0, r
    assert in_order(r.err_lines, [f"Stopping {HOST}", f"{HOST} STOPPED"]), r
    assert instance_state(HOST)["status"] == "Stopped"

    r = ws.run(["db", "stop"])
    assert r.rc == 0, r
    assert in_order(r.err_lines, [f"Stopping {HOST}", f"{HOST} STOPPED"]), r

    # Start and restart end once PostgreSQL takes connections: a psql right
    # after them works.
    r = ws.run(["db", "start"])
    assert r.rc == 0, r
    assert in_order(r.err_lines, [f"Starting {HOST}", f"{HOST} RUNNING", f"{HOST} accepts connections"]), r
    assert psql(server_ip(HOST), "postgres", PG_PASSWORD, "select 1", check=False).returncode == 0, r

    r = ws.run(["db", "restart"])
    assert r.rc == 0, r
    assert in_order(r.err_lines, [f"Stopping {HOST}", f"{HOST} STOPPED",
                                  f"Starting {HOST}", f"{HOST} RUNNING", f"{HOST} accepts connections"]), r
    assert psql(server_ip(HOST), "postgres", PG_PASSWORD, "select 1", check=False).returncode == 0, r


def test_logs_show_a_line_that_a_restart_writes(ws, server):
    use_server(ws)
    child = ws.spawn(["db", "logs"])
    child.expect(r"\n", timeout=SPAWN_TIMEOUT)  # journalctl is following
    time.sleep(1)
    incus("exec", HOST, "--", "systemctl", "restart", "postgresql@15-main.service")
    child.expect(r"Stopp(ing|ed) .*PostgreSQL Cluster 15-main", timeout=SPAWN_TIMEOUT)
    child.send("\x03")
    finish(child)
    wait_ready(HOST)


def test_psql_opens_as_postgres(ws, server):
    use_server(ws)
    child = ws.spawn(["db", "psql"])
    child.expect_exact("postgres=#", timeout=SPAWN_TIMEOUT)
    child.send("select 'user:' || current_user;\r")
    child.expect_exact("user:postgres")
    child.send("\\q\r")
    out, status = finish(child)
    assert status == 0, out


def test_psql_without_terminal_reads_standard_input(ws, server):
    use_server(ws)
    r = run_with_input(ws, ["db", "psql", "-T"], "select 'user:' || current_user;\n")
    assert r.rc == 0, r
    assert "user:postgres" in r.out, r


def test_exec_opens_a_shell_as_postgres(ws, server):
    use_server(ws)
    child = ws.spawn(["db", "exec"])
    child.expect(r"[$#] ", timeout=SPAWN_TIMEOUT)
    child.send("echo \"me:$(id -un)\"\r")
    child.expect_exact("me:postgres")
    child.send("exit\r")
    out, status = finish(child)
    assert status == 0, out


@pytest.mark.parametrize("args,who", [([], "postgres"), (["-U", "root"], "root")])
def test_exec_without_terminal_runs_as_the_user(ws, server, args, who):
    use_server(ws)
    r = run_with_input(ws, ["db", "exec", "-T", *args], "echo \"me:$(id -un)\"\n")
    assert r.rc == 0, r
    assert f"me:{who}" in r.out, r


@pytest.mark.parametrize("command", ["start", "stop", "restart", "logs", "psql", "exec"])
def test_without_a_server_every_command_prints_the_lookup_line(ws, command):
    use_db(ws, "dbabsent")
    r = ws.run(["db", command])
    assert r.rc != 0, r
    assert len(r.err_lines) == 1 and r.err_lines[0].startswith("instances list failed: "), r
    assert "Error executing command" not in r.out


# --- projects ---------------------------------------------------------------------

STEPS = ["stopping the instance", "removing data files", "dropping database", "project reset complete"]


def project_conf(ws, name, database):
    p = ws.make_project(name)
    conf = p / "conf" / "odoo.conf"
    conf.write_text(conf.read_text() + f"db_host = {HOST}\ndb_port = 5432\ndb_user = {USER}\n"
                    f"db_password = {PASSWORD}\ndb_name = {database}\n")
    chown_tree(p)
    return p


def make_project(ws, name, database):
    """A project whose odoo.conf names `database` on the server, with a running instance and data."""
    p = project_conf(ws, name, database)
    r = ws.run(["instance", "create"], cwd=p)
    assert r.rc == 0, r
    start_and_wait_ipv4(name)
    (p / "data" / "filestore" / database).mkdir(parents=True)
    (p / "data" / "filestore" / database / "blob").write_text("attachment\n")
    (p / "data" / "sessions").write_text("session\n")
    chown_tree(p / "data")
    return p


def databases():
    rows = psql(ensure_running(HOST), "postgres", PG_PASSWORD, "select datname from pg_database")
    return set(rows.stdout.split())


def create_database(name):
    psql(ensure_running(HOST), "postgres", PG_PASSWORD, f'create database "{name}"')


def test_psql_in_a_project_keeps_the_password_out_of_every_argument_list(ws, server):
    use_server(ws)
    p = project_conf(ws, "psql-proj", "psql_proj_local")
    create_database("psql_proj_local")
    child = ws.spawn(["psql"], cwd=p)
    child.expect_exact("psql_proj_local=#", timeout=SPAWN_TIMEOUT)
    child.send("select 'who:' || current_user || '@' || current_database();\r")
    child.expect_exact(f"who:{USER}@psql_proj_local")
    leaks = [line for line in command_lines() + command_lines(HOST) if PASSWORD in line]
    child.send("\\q\r")
    out, status = finish(child)
    assert status == 0, out
    assert leaks == []


def test_project_reset_empties_data_drops_database_and_stops_instance(ws, server):
    use_server(ws)
    p = make_project(ws, "reset-full", "reset_full_local")
    create_database("reset_full_local")
    # A session on the database does not keep it from being dropped.
    session = subprocess.Popen(
        ["psql", "-X", "-h", server_ip(HOST), "-U", "postgres", "-d", "reset_full_local",
         "-c", "select pg_sleep(600)"],
        env={"PATH": "/usr/bin:/bin", "PGPASSWORD": PG_PASSWORD}, stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            count = psql(server_ip(HOST), "postgres", PG_PASSWORD,
                         "select count(*) from pg_stat_activity where datname = 'reset_full_local'")
            if count.stdout.strip() != "0":
                break
            time.sleep(0.2)
        r = ws.run(["project", "reset", "--yes"], cwd=p)
        assert session.wait(timeout=60) != 0, "the session was not ended by the drop"
    finally:
        session.kill()
        session.wait()
    assert r.rc == 0, r
    assert in_order(r.err_lines, STEPS), r
    assert (p / "data").is_dir() and list((p / "data").iterdir()) == []
    assert "reset_full_local" not in databases()
    assert instance_state("reset-full")["status"] == "Stopped"
    assert (p / "conf" / "odoo.conf").exists()


def test_project_reset_of_a_missing_database_completes(ws, server):
    use_server(ws)
    p = make_project(ws, "reset-nodb", "reset_nodb_local")
    r = ws.run(["project", "reset", "--yes"], cwd=p)
    assert r.rc == 0, r
    assert in_order(r.err_lines, STEPS), r


def test_project_reset_with_stopped_server_fails_after_stop_and_emptying(ws, server):
    use_server(ws)
    p = make_project(ws, "reset-dbdown", "reset_dbdown_local")
    incus("stop", HOST)
    try:
        r = ws.run(["project", "reset", "--yes"], cwd=p)
    finally:
        ensure_running(HOST)
    assert r.rc != 0, r
    assert in_order(r.err_lines, STEPS[:3]), r
    assert "project reset complete" not in r.err_lines
    failed = [line for line in r.err_lines
              if line.startswith("could not drop postgresql database reset_dbdown_local error: ")]
    assert len(failed) == 1, r
    assert list((p / "data").iterdir()) == []
    assert instance_state("reset-dbdown")["status"] == "Stopped"


def test_project_reset_with_unreadable_odoo_conf_changes_nothing(ws, server):
    use_server(ws)
    p = make_project(ws, "reset-noconf", "reset_noconf_local")
    create_database("reset_noconf_local")
    (p / "conf" / "odoo.conf").chmod(0o000)
    r = ws.run(["project", "reset", "--yes"], cwd=p)
    assert r.rc != 0, r
    assert any(line.startswith("cannot open odoo.conf file") for line in r.err_lines), r
    assert "stopping the instance" not in r.err_lines
    assert instance_state("reset-noconf")["status"] == "Running"
    assert (p / "data" / "sessions").exists()
    assert "reset_noconf_local" in databases()


def test_project_reset_declined_or_unconfirmed_changes_nothing(ws, server):
    use_server(ws)
    p = make_project(ws, "reset-no", "reset_no_local")
    create_database("reset_no_local")
    r = ws.run(["project", "reset"], cwd=p)
    assert r.rc != 0, r
    assert r.err_lines == [NO_TTY], r

    child = ws.spawn(["project", "reset"], cwd=p)
    child.expect_exact("Are you sure you want to reset the project reset-no (drop its database reset_no_local",
                       timeout=SPAWN_TIMEOUT)
    child.send("n")
    child.send("\r")
    out, status = finish(child)
    assert status != 0, out
    assert "reset the project canceled" in out
    assert instance_state("reset-no")["status"] == "Running"
    assert (p / "data" / "sessions").exists()
    assert "reset_no_local" in databases()


def test_project_reset_without_its_instance_still_resets_database_and_data(ws, server):
    use_server(ws)
    p = make_project(ws, "reset-gone", "reset_gone_local")
    create_database("reset_gone_local")
    incus("delete", "--force", "reset-gone")
    r = ws.run(["project", "reset", "--yes"], cwd=p)
    assert r.rc == 0, r
    assert in_order(r.err_lines, ["the instance reset-gone does not exist: nothing to stop"] + STEPS[1:]), r
    assert list((p / "data").iterdir()) == []
    assert "reset_gone_local" not in databases()


# A project directory named like the server: its instance would be the server.
TAKEOVER = [["stop"], ["start"], ["restart"], ["instance", "destroy", "--yes"], ["project", "reset", "--yes"],
            ["exec", "-T"], ["psql", "-T"]]


def test_a_project_named_like_the_server_never_acts_on_it(ws, server):
    use_server(ws)
    r = ws.run(["project", "init", "--dir", HOST, "--name", "x", "--edition", "community", "--version", "17.0",
                "--yes"])
    assert r.rc != 0, r
    assert r.err_lines == [f'"{HOST}" is the name of the database server (database.host in zun.yaml): '
                           "choose another"], r
    assert not (ws.projects / HOST).exists()

    # One made by hand is refused by every command that would reach its instance.
    p = project_conf(ws, HOST, "takeover_local")
    ws.instances.remove(HOST)  # the server is the file's, not this project's
    mark(HOST)
    for args in TAKEOVER:
        r = ws.run(args, cwd=p)
        assert r.rc != 0, (args, r)
        assert r.err_lines[0] == (f"the project {HOST} is named like the database server (database.host in "
                                  "zun.yaml): zun does not act on the server as a project"), (args, r)
    assert instance_state(HOST)["status"] == "Running" and has_mark(HOST)
    assert (p / "conf" / "odoo.conf").exists()


def test_project_reset_outside_a_project_prints_only_the_error_line(ws):
    r = ws.run(["project", "reset", "--yes"], cwd=ws.projects)
    assert r.rc != 0, r
    assert r.err_lines == ["not in a project directory"], r


# --- the project's way to its database through the server's host name -------------

CHAIN_OLD = "old-secret"
CHAIN_NEW = "n3w@:/%'\"pass"
LOGIN_REFUSED = "error logging in: login failed for demo on chain_local"


def test_hosts_updateuser_and_query_reach_the_database_on_the_server(ws, server):
    """zun hosts names the server, updateuser writes through that name, and the
    Odoo server of the project logs in with the new password only."""
    ip = use_server(ws)
    name = "chain-shop"
    p = make_project(ws, name, "chain_local")
    create_database("chain_local")
    conn = psycopg2.connect(host=ip, user=USER, password=PASSWORD, dbname="chain_local",
                            connect_timeout=10)
    try:
        fill_odoo_database(conn, partners=7, users={"demo": (CHAIN_OLD, True)})
    finally:
        conn.close()
    # The Odoo server inside the project container reaches the server by name.
    exec_in(name, "sh", "-c", f"echo '{ip} {HOST}' >>/etc/hosts")
    wait_for_standin(ipv4_of(instance_state(name)))

    etc = Etc(ws, b"127.0.0.1 localhost\n")
    r = etc.run(["hosts"], sudo_user=TEST_USER)
    assert r.rc == 0, r
    assert f"{ip:<16.16} {HOST}.local" in etc.hosts.read_text().splitlines()

    r = etc.run(["updateuser", "--login", "demo", "--password-stdin", "--yes"], as_user=True, cwd=p,
                stdin_text=CHAIN_NEW + "\n")
    assert r.rc == 0, r
    assert r.err_lines == ["update user demo successful"], r

    query = ["query", "res.partner", "--fields", "name,email", "--domain", "[('id', 'in', [2, 5])]",
             "-u", "demo", "--password-stdin"]
    r = run_with_input(ws, query, CHAIN_NEW + "\n", cwd=p)
    assert r.rc == 0, r
    got = sorted((rec["id"], rec["name"], rec["email"]) for rec in json.loads(r.out))
    rows = psql(ip, USER, PASSWORD, "select id || '|' || name || '|' || email from res_partner "
                "where id in (2, 5) order by id", database="chain_local").stdout.splitlines()
    assert [f"{i}|{n}|{e}" for i, n, e in got] == rows and len(rows) == 2, r
    r = run_with_input(ws, query, CHAIN_OLD + "\n", cwd=p)
    assert r.rc != 0, r
    assert r.err_lines == [LOGIN_REFUSED], r


# --- replacing the server (last: the shared server is rebuilt) -------------------------

@pytest.mark.parametrize("state", ["running", "stopped"])
def test_reset_replaces_the_server(ws, server, state):
    use_server(ws)
    if state == "stopped":
        # database.limit_cpu_allowance, when set, is the server's own.
        use_server(ws, limit_cpu_allowance=60)
    mark(HOST)
    old_ip = ipv4_of(instance_state(HOST))
    if state == "stopped":
        incus("stop", HOST)
    r = reset(ws)
    assert r.rc == 0, r
    assert in_order(r.err_lines, RESET_LINES), r
    assert "Database instance does not exist, skipping destroy" not in r.err_lines, r
    assert instance_state(HOST)["status"] == "Running"
    assert not has_mark(HOST), f"the {state} server was not replaced"
    check_server(HOST, USER, PASSWORD, PG_PASSWORD)
    want = "60%" if state == "stopped" else "25%"
    assert incus("config", "get", HOST, "limits.cpu.allowance").strip() == want
    # /etc/hosts names the old address: the reset says when it changed.
    new_ip = server_ip(HOST)
    moved = [line for line in r.err_lines if "run sudo zun hosts" in line]
    if state == "stopped":
        # A stopped server had no address to compare with: the note is given.
        assert moved == [f"{HOST} has the address {new_ip}: run sudo zun hosts so that {HOST}.local reaches it"], r
    elif new_ip != old_ip:
        assert moved == [f"{HOST} has the address {new_ip} (was {old_ip}): run sudo zun hosts so that "
                         f"{HOST}.local reaches it"], r
    else:
        assert moved == [], r
