"""`zun db reset` against a real PostgreSQL 15 server in a real container."""

import pexpect
import pytest

from conftest import incus, instance_exists, instance_state, plain
from dbserver import (RESET_LINES, has_mark, in_order, mark, psql, reset,
                      server_ip, shared_server, use_db, use_shared)  # noqa: F401 (shared_server is a fixture)

NO_TTY = "cannot ask for --yes: standard input is not a terminal (give them as flags)"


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


def test_reset_without_server_sets_up_roles_with_quotes_in_names_and_passwords(ws):
    host, username = "dbquote", 'od"oo\'s'
    password, pg_password = "it's \\ \"x\"", "pg'pass\\"
    use_db(ws, host, username=username, password=password, pg_password=pg_password)
    r = reset(ws)
    assert r.rc == 0, r
    lines = r.err_lines
    assert in_order(lines, RESET_LINES[:1] + ["Database instance does not exist, skipping destroy"]
                    + RESET_LINES[1:]), r
    assert not any(line.startswith(("Stopping", "warning: failed to delete")) for line in lines), r
    vector = [line for line in lines if line.startswith("warning: create extension vector on template failed: ")]
    assert len(vector) == 1, r
    assert not any(line.startswith(("failed", "warning: create template", "warning: update"))
                   for line in lines), r
    assert instance_state(host)["status"] == "Running"
    check_server(host, username, password, pg_password)


def test_reset_replaces_a_running_and_a_stopped_server(ws):
    host = "dbagain"
    use_db(ws, host)
    assert reset(ws).rc == 0
    for state in ("running", "stopped"):
        mark(host)
        if state == "stopped":
            incus("stop", host)
        r = reset(ws)
        assert r.rc == 0, r
        assert in_order(r.err_lines, RESET_LINES), r
        assert "Database instance does not exist, skipping destroy" not in r.err_lines, r
        assert instance_state(host)["status"] == "Running"
        assert not has_mark(host), f"the {state} server was not replaced"
        check_server(host, "odoo", "quirtzel", "pgquirtzel")


def test_reset_stops_at_a_failing_role_statement_and_fails(ws):
    # The Odoo role may not be called postgres: CREATE ROLE then fails.
    host = "dbfatal"
    use_db(ws, host, username="postgres")
    r = reset(ws)
    assert r.rc != 0, r
    failed = [line for line in r.err_lines if line.startswith("failed to create role: ")]
    assert len(failed) == 1, r
    assert r.err_lines[-1] == failed[0], r
    assert "Create template database" not in r.err_lines
    assert "Restart PostgreSQL instance" not in r.err_lines
    assert "Error executing command" not in r.out
    assert instance_state(host)["status"] == "Running"


def untouched(host):
    assert instance_state(host)["status"] == "Running"
    assert has_mark(host)


FIRST = "Are you sure you want to reset the {} database server?"
SECOND = "Are you really sure you want to reset the {} database server?"


@pytest.mark.parametrize("answers", [["n"], ["y", "n"]], ids=["first-no", "second-no"])
def test_reset_declined_leaves_server_untouched(ws, shared_server, answers):
    use_shared(ws, shared_server)
    mark(shared_server)
    child = ws.spawn(["db", "reset"])
    child.expect_exact(FIRST.format(shared_server))
    for n, key in enumerate(answers):
        if n == 1:
            child.expect_exact(SECOND.format(shared_server))
        child.send(key)
        child.send("\r")
    child.expect(pexpect.EOF, timeout=60)
    child.close()
    out = plain(child.before)
    assert child.exitstatus == 0, out
    assert "reset of the database server cancelled" in out
    assert "Destroy Database Instance" not in out
    untouched(shared_server)


def test_reset_without_terminal_or_yes_changes_nothing(ws, shared_server):
    use_shared(ws, shared_server)
    mark(shared_server)
    r = ws.run(["db", "reset"])
    assert r.rc != 0, r
    assert r.err_lines == [NO_TTY], r
    untouched(shared_server)


def test_reset_with_missing_image_keeps_the_old_server(ws, shared_server):
    use_shared(ws, shared_server, image="no-such-db-image")
    mark(shared_server)
    r = reset(ws)
    assert r.rc != 0, r
    assert r.err_lines == ['error creating database script: image "no-such-db-image" not found, '
                           'please download it first (zun baseupdate)'], r
    untouched(shared_server)
