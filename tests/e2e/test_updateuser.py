"""`zun updateuser` against a real PostgreSQL server, through its flags and
through a pseudo-terminal. zun runs as the test account in a private mount
namespace whose hosts file makes the database host name resolve to loopback."""

import io
import time

import pexpect
import pytest
from passlib.hash import pbkdf2_sha512

from conftest import plain
from odoo_db import DB_HOST
from private_etc import Etc

ENTER = "\r"
DOWN = "\x1b[B"
CTRL_U = "\x15"
OLD = "old-secret"
USERS = {"admin": ("plomb", True), "demo": (OLD, True), "portal": ("x", False)}


class Project:
    def __init__(self, ws, pg, name, users=USERS, port=None):
        self.ws = ws
        self.pg = pg
        self.path = ws.make_project(name, checkout=False)
        ws.instances.clear()  # no container is made
        self.dbname = pg.create_odoo_database(f"{name.replace('-', '_')}_local", partners=5, users=users)
        conf = self.path / "conf" / "odoo.conf"
        conf.write_text(pg.odoo_conf(self.dbname, port=port))
        from conftest import chown_tree
        chown_tree(self.path)
        self.etc = Etc(ws, f"127.0.0.1 localhost\n127.0.0.1 {DB_HOST}.local\n".encode())

    def run(self, args, stdin_text=None, cwd=None):
        return self.etc.run(["updateuser", *args], as_user=True, cwd=cwd or self.path, stdin_text=stdin_text)

    def spawn(self, args=()):
        return self.etc.spawn(["updateuser", *args], cwd=self.path)

    def users(self):
        with self.pg.connect(self.dbname) as conn, conn.cursor() as cur:
            cur.execute("select login, password from res_users order by id")
            return cur.fetchall()

    def password_of(self, login):
        return dict(self.users())[login]


@pytest.fixture
def project(ws, pg):
    return Project(ws, pg, "uu-shop")


NEW_PASSWORD = "n3w@:/%'\"pass"


def test_password_through_flags(project):
    r = project.run(["--login", "demo", "--password-stdin", "--yes"], stdin_text=NEW_PASSWORD + "\n")
    assert r.rc == 0, r
    assert r.err_lines == ["update user demo successful"], r
    stored = project.password_of("demo")
    assert stored.startswith("$pbkdf2-sha512$")
    assert pbkdf2_sha512.verify(NEW_PASSWORD, stored)
    assert not pbkdf2_sha512.verify(OLD, stored)
    assert pbkdf2_sha512.verify("plomb", project.password_of("admin"))


def test_login_through_flags_stored_literally(project):
    new = "o'brien\"; drop table res_users; --"
    r = project.run(["--login", "demo", "--set-login", new, "--yes"])
    assert r.rc == 0, r
    assert r.err_lines == [f"update user {new} successful"], r
    assert [login for login, _ in project.users()] == ["admin", new, "portal"]


@pytest.mark.parametrize("args,stdin_text,line", [
    (["--login", "nobody", "--password-stdin", "--yes"], "x\n", 'no active user with login "nobody"'),
    (["--login", "portal", "--password-stdin", "--yes"], "x\n", 'no active user with login "portal"'),
    (["--login", "demo", "--password-stdin", "--yes"], "\n", "password cannot be empty"),
    (["--login", "demo", "--set-login", "", "--yes"], "", "username cannot be empty"),
    (["--login", "demo", "--set-login", "x", "--password-stdin"], "x\n",
     "--set-login and --password-stdin cannot be used together"),
    (["--login", "demo", "--password-stdin"], "x\n",
     "error updating user cannot show a form: standard input is not a terminal"),
], ids=["unknown-login", "inactive-login", "empty-password", "empty-login", "both-values",
        "confirmation-needs-terminal"])
def test_flag_refusals_change_nothing(project, args, stdin_text, line):
    before = project.users()
    r = project.run(args, stdin_text=stdin_text)
    assert r.rc == 1, r
    assert line in r.err, r
    assert project.users() == before


def drive(child, steps):
    """Answers each expected text with keys; the whole screen output."""
    log = io.StringIO()
    child.logfile_read = log
    for expected, keys in steps:
        child.expect_exact(expected)
        child.send(keys)
    child.expect(pexpect.EOF)
    child.close()
    return plain(log.getvalue())


def select_demo():
    # Users are listed by login: admin, demo.
    return [("Odoo User", DOWN + ENTER), ("Select User", "y" + ENTER)]


def test_password_through_terminal(project):
    child = project.spawn()
    screen = drive(child, select_demo() + [
        ("Update User or Password", "n" + ENTER),
        ("Please enter the new password:", NEW_PASSWORD + ENTER),
        ("Please verify the new password:", NEW_PASSWORD + ENTER),
        ("Are you sure you want to update password for: demo", ENTER),
    ])
    assert child.exitstatus == 0, screen
    assert "update user demo successful" in screen
    assert NEW_PASSWORD not in screen  # masked echo
    assert pbkdf2_sha512.verify(NEW_PASSWORD, project.password_of("demo"))


def test_username_through_terminal(project):
    child = project.spawn()
    drive(child, select_demo() + [
        ("Update User or Password", "y" + ENTER),
        ("Please enter the new username:", "-2" + ENTER),
        ("Please verify the new username:", "-2" + ENTER),
        ("Are you sure you want to update username for: demo-2", ENTER),
    ])
    assert child.exitstatus == 0
    assert [login for login, _ in project.users()] == ["admin", "demo-2", "portal"]


@pytest.mark.parametrize("steps,status,line", [
    ([("Update User or Password", "n" + ENTER),
      ("Please enter the new password:", "abc" + ENTER),
      ("Please verify the new password:", "abd" + ENTER)], 1, "passwords entered do not match"),
    ([("Update User or Password", "y" + ENTER),
      ("Please enter the new username:", CTRL_U + ENTER),
      ("Please verify the new username:", ENTER)], 1, "usernames entered do not match"),
    ([("Update User or Password", "n" + ENTER),
      ("Please enter the new password:", "abc" + ENTER),
      ("Please verify the new password:", "abc" + ENTER),
      ("Are you sure you want to update password for: demo", "n" + ENTER)], 1,
     "password update cancelled"),
    ([("Update User or Password", "y" + ENTER),
      ("Please enter the new username:", ENTER),
      ("Please verify the new username:", ENTER),
      ("Are you sure you want to update username for: demo", "n" + ENTER)], 1,
     "username update cancelled"),
    ([("Update User or Password", "\x03")], 1, "prompt failed: user aborted"),
], ids=["password-mismatch", "username-cleared-once", "password-declined", "username-declined",
        "aborted"])
def test_terminal_refusals_change_nothing(project, steps, status, line):
    before = project.users()
    child = project.spawn()
    screen = drive(child, select_demo() + steps)
    assert child.exitstatus == status, screen
    assert line in screen, screen
    assert project.users() == before


def test_select_user_answered_no_is_a_warning(project):
    before = project.users()
    child = project.spawn()
    screen = drive(child, [("Odoo User", ENTER), ("Select User", "n" + ENTER)])
    assert child.exitstatus == 0, screen
    assert "update user cancelled" in screen
    assert project.users() == before


def test_no_active_users_shows_empty_form(ws, pg):
    project = Project(ws, pg, "uu-empty", users={"gone": ("x", False)})
    before = project.users()
    child = project.spawn(["--password-stdin", "--yes"])
    child.expect_exact("no active users found")
    child.expect_exact("Odoo User")
    child.send(ENTER)
    time.sleep(1)  # the form has given the terminal back; the password is read as a line
    child.send("pw" + ENTER)
    child.expect(pexpect.EOF)
    child.close()
    screen = plain(child.before)
    assert child.exitstatus == 0, screen
    # Id 0 matches no row: nothing changes, and the line has an empty login.
    assert "update user  successful" in screen, screen
    assert project.users() == before


def test_database_not_answering(ws, pg):
    from odoo_db import free_port
    project = Project(ws, pg, "uu-down", port=free_port())
    r = project.run(["--login", "demo", "--password-stdin", "--yes"], stdin_text="x\n")
    assert r.rc == 1, r
    # One line for the one failure: the ping's cause is in it.
    failures = [line for line in r.err_lines if "database" in line]
    assert len(failures) == 1, r
    assert failures[0].startswith("error opening database cannot open database: "), r
    assert "Connection refused" in failures[0], r


@pytest.mark.parametrize("variable, line", [
    ("ZUN_PQ_PLUGIN", "error opening database cannot open database: cannot load the database plugin "),
    ("ZUN_CRYPTO_PLUGIN", "password hashing error: cannot load the crypto plugin "),
])
def test_missing_plugin_names_it_and_changes_nothing(project, variable, line):
    absent = "/nonexistent/zun-e2e/plugin.so"
    before = project.users()
    r = project.etc.run(["updateuser", "--login", "demo", "--password-stdin", "--yes"], as_user=True,
                        cwd=project.path, stdin_text="x\n", env={variable: absent})
    assert r.rc == 1, r
    assert line + absent + ": cannot open shared object file: No such file or directory" in r.err, r
    assert "database ping failed" not in r.err, r
    assert project.users() == before


def test_unreadable_odoo_conf_is_an_error_before_connecting(project):
    (project.path / "conf" / "odoo.conf").chmod(0)
    r = project.run(["--login", "demo", "--password-stdin", "--yes"], stdin_text="x\n")
    assert r.rc == 1, r
    assert r.err_lines[0].startswith("cannot open odoo.conf file "), r
    assert "database ping failed" not in r.err


def test_outside_a_project(project):
    r = project.run(["--login", "demo", "--yes"], cwd=project.ws.home)
    assert r.rc == 1, r
    assert r.err_lines == ["not in a project directory"], r
