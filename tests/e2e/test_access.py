"""`zun exec`, `logs`, `psql` and `ps`: sessions inside the containers, on a
real pseudo-terminal or with separate streams (-T)."""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import termios
import time

import pexpect
import pytest

from conftest import (CLUSTER, Result, as_test_user, exec_in, incus, incus_env, instance_exists, plain,
                      start_and_wait_ipv4)

NAME = "access"          # the running project instance shared by this module
STOPPED = "access-off"   # a project instance that is never started
OTHER = "not-a-project"  # an instance without a project directory

# A stand-in for psql in the instance: shows what it was given and where the
# password went, then echoes its standard input.
PSQL_STANDIN = r"""#!/bin/bash
echo "args=$*"
echo "PGPASSWORD=${PGPASSWORD:-unset}"
echo "passfile=$(stat -L -c '%a %U' "$PGPASSFILE") $(cat "$PGPASSFILE")"
echo "passfile-name-left=$(ls -a /tmp | grep -c '^.zun-pgpass-')"
# The pattern comes from a file, so that grep's own arguments do not hold it.
hits=$(grep -F -l -a -f <(cut -d: -f5- "$PGPASSFILE") /proc/[0-9]*/cmdline 2>/dev/null | wc -l)
echo "password-in-argv=$hits"
if [ ! -t 0 ]; then sed 's/^/stdin: /'; fi
# A session that stays, for the tests that kill zun meanwhile.
if [ -e /tmp/psql-stays ]; then echo staying; sleep 60; fi
exit 0
"""


@pytest.fixture(scope="module")
def running():
    """One running instance for the whole module, with a postgres account
    and the psql stand-in."""
    for name in (NAME, STOPPED, OTHER):
        if instance_exists(name):
            incus("delete", "--force", name)
    incus("launch", "odoo-jammy", NAME)
    incus("init", "odoo-jammy", STOPPED)
    incus("init", "odoo-jammy", OTHER)
    start_and_wait_ipv4(NAME)
    exec_in(NAME, "useradd", "--create-home", "postgres")
    proc = subprocess.run(["incus", "file", "push", "--mode", "0755", "-", f"{NAME}/usr/local/bin/psql"],
                          input=PSQL_STANDIN.encode(), env=incus_env(), capture_output=True)
    assert proc.returncode == 0, proc.stderr
    yield NAME
    for name in (NAME, STOPPED, OTHER):
        incus("delete", "--force", name, check=False)


def project(ws, name=NAME, db_host=NAME):
    p = ws.make_project(name, checkout=False)
    ws.instances.remove(name)  # the module's instances outlive the test
    conf = p / "conf" / "odoo.conf"
    conf.write_text(conf.read_text() + f"db_host = {db_host}\ndb_port = 5432\ndb_user = odoo\n"
                    "db_password = s3cret-pw\ndb_name = access_local\n")
    return p


def run(ws, args, cwd, stdin=subprocess.DEVNULL, input=None, env=None, timeout=120):
    """zun without a terminal, bytes in and out."""
    full_env = ws.env()
    full_env.update(env or {})
    began = time.monotonic()
    argv = as_test_user([os.environ["ZUN_E2E_BIN"], *args])
    argv[0] = shutil.which(argv[0])  # the test may give zun a PATH without it
    proc = subprocess.run(argv, cwd=cwd, env=full_env,
                          stdin=stdin if input is None else None, input=input,
                          capture_output=True, timeout=timeout)
    return Result(proc.returncode, proc.stdout.decode(errors="replace"),
                  proc.stderr.decode(errors="replace"), time.monotonic() - began), proc.stdout


def spawn(ws, args, cwd, env=None, timeout=60):
    """zun on a 120x40 pseudo-terminal; `env` adds to the workspace's."""
    full_env = ws.env()
    full_env["TERM"] = "xterm-256color"
    full_env.update(env or {})
    argv = as_test_user([os.environ["ZUN_E2E_BIN"], *args])
    return pexpect.spawn(argv[0], argv[1:], cwd=str(cwd), env=full_env, timeout=timeout,
                         encoding="utf-8", dimensions=(40, 120))


def shell(child, line, marker):
    """Types a line and waits for `marker` in the output."""
    child.send(line + "\r")
    child.expect_exact(marker)


def finish(child, command="exit 0"):
    child.send(command + "\r")
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus


# --- exec ------------------------------------------------------------------------

def test_exec_opens_login_shell_as_odoo_in_opt_odoo(ws, running):
    p = project(ws)
    child = spawn(ws, ["exec"], cwd=p)
    shell(child, "echo \"at=$(pwd) uid=$(id -u) home=$HOME login=$(shopt -q login_shell && echo y)\"",
          "at=/opt/odoo uid=1001 home=/home/odoo login=y")
    assert finish(child) == 0


def test_exec_root_uses_roots_entry(ws, running):
    p = project(ws)
    child = spawn(ws, ["exec", "root"], cwd=p)
    shell(child, "echo \"uid=$(id -u) gid=$(id -g) home=$HOME\"", "uid=0 gid=0 home=/root")
    assert finish(child) == 0


def test_exec_of_a_command_name_says_exec_takes_a_user(ws, running):
    p = project(ws)
    child = spawn(ws, ["exec", "ls"], cwd=p)
    child.expect(pexpect.EOF)
    child.close()
    out = plain(child.before)
    # Told once, with the user's name, and how to run a command instead.
    assert out.count("no user ls in /etc/passwd") == 1, out
    assert "could not get user ls: no user ls in /etc/passwd" in out
    assert "exec takes a user name; to run a command: echo ls | zun exec -T" in out
    assert child.exitstatus == 1


def test_exec_on_stopped_instance_warns_and_fails(ws, running):
    p = project(ws, name=STOPPED)
    r, _ = run(ws, ["exec", "-T"], cwd=p)
    assert r.rc == 1, r
    assert r.err_lines == [f"{STOPPED} stopped, please start"], r
    assert r.out == ""
    # A missing terminal is found first, before the state is asked of the daemon.
    r, _ = run(ws, ["exec"], cwd=p)
    assert r.rc == 1, r
    assert r.err_lines == ["stdin is not a terminal",
                           "use -T to run without a terminal: echo ls | zun exec -T"], r


def test_exec_with_stdin_from_file_refuses_and_leaves_terminal_alone(ws, running):
    p = project(ws)
    script = (f"stty -g; {os.environ['ZUN_E2E_BIN']} exec < /etc/hostname; echo rc=$?; stty -g")
    env = ws.env()
    env["TERM"] = "xterm"
    argv = as_test_user(["/bin/bash", "-c", script])
    child = pexpect.spawn(argv[0], argv[1:], cwd=str(p), env=env, timeout=60, encoding="utf-8")
    child.expect(pexpect.EOF)
    lines = [line for line in plain(child.before).splitlines() if line.strip()]
    assert "stdin is not a terminal" in "\n".join(lines)
    assert "rc=1" in lines
    settings = [line for line in lines if line.count(":") > 10]
    assert len(settings) == 2 and settings[0] == settings[1], lines


def test_exec_outside_project_fails(ws, running):
    r, _ = run(ws, ["exec"], cwd=ws.home)
    assert r.rc == 1
    assert r.err_lines == ["not in a project directory"]


# --- the session -------------------------------------------------------------------

def test_session_sees_window_resize(ws, running):
    p = project(ws)
    child = spawn(ws, ["exec"], cwd=p)
    shell(child, "echo size=$(stty size)", "size=40 120")
    child.setwinsize(30, 100)
    time.sleep(0.3)
    shell(child, "echo size=$(stty size)", "size=30 100")
    assert finish(child) == 0


def test_sigterm_reaches_remote_process_then_ends_the_session(ws, running):
    p = project(ws)
    child = spawn(ws, ["exec"], cwd=p)
    # The shell waits for sleep, not in its line editor, when the signal comes;
    # its trap runs once sleep is done, and then it goes on as interactive
    # shells do: zun passes the signal on and ends the session itself after a
    # grace of 3 seconds, its terminal back as it was.
    shell(child, "trap 'echo GOT-TERM' TERM; echo trap-$((1+1)); sleep 1; echo slept", "trap-2")
    began = time.monotonic()
    os.kill(child.pid, signal.SIGTERM)
    child.expect_exact("GOT-TERM")
    child.expect_exact("slept")
    child.expect(pexpect.EOF)
    waited = time.monotonic() - began
    local_modes = termios.tcgetattr(child.child_fd)[3]
    child.close()
    assert child.exitstatus == 143
    assert 2.5 <= waited < 15, waited
    assert local_modes & termios.ICANON and local_modes & termios.ECHO


def test_ctrl_c_arrives_as_a_byte(ws, running):
    p = project(ws)
    child = spawn(ws, ["exec"], cwd=p)
    shell(child, "stty -isig -icanon; echo ready-$((1+1))", "ready-2")
    child.send("head -c 1 | od -An -tx1\r")
    time.sleep(0.3)
    child.send("\x03")
    child.expect_exact(" 03")
    assert child.isalive()
    assert finish(child, "stty sane; exit 0") == 0


def test_exit_status_passes_through_terminal_session(ws, running):
    p = project(ws)
    child = spawn(ws, ["exec"], cwd=p)
    child.expect_exact("$")
    assert finish(child, "exit 3") == 3
    assert "Error executing command" not in plain(child.before)


def test_big_output_arrives_whole_through_terminal(ws, running, tmp_path):
    """50 MB through the pseudo-terminal session, written to a file."""
    p = project(ws)
    out = ws.root / "big.out"
    env = ws.env()
    env["TERM"] = "xterm"
    argv = as_test_user(["/bin/bash", "-c", f"{os.environ['ZUN_E2E_BIN']} exec > {out}"])
    child = pexpect.spawn(argv[0], argv[1:], cwd=str(p), env=env, timeout=300)
    time.sleep(1)
    child.send(b"stty -echo; seq 1 6000000; exit 0\r")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    data = out.read_bytes()
    expected = "".join(f"{i}\r\n" for i in range(1, 6000001)).encode()
    assert len(expected) > 45_000_000
    assert expected in data


def test_big_output_arrives_whole_without_terminal(ws, running):
    p = project(ws)
    r, stdout = run(ws, ["exec", "-T"], cwd=p, input=b"seq 1 6000000\n")
    assert r.rc == 0, r.err
    expected = "".join(f"{i}\n" for i in range(1, 6000001)).encode()
    assert hashlib.sha256(stdout).hexdigest() == hashlib.sha256(expected).hexdigest()


def test_environment_rules(ws, running):
    p = project(ws)
    child = spawn(ws, ["exec"], cwd=p, env={"LANG": "de_DE.UTF-8", "LC_TIME": "en_GB.UTF-8",
                                            "EDITOR": "vim", "SECRET_HOST_VAR": "x"})
    shell(child, "echo \"T=$TERM A=$LC_ALL L=$LANG C=$LC_TIME E=$EDITOR S=${SECRET_HOST_VAR:-none}\"",
          "T=xterm-256color A=C.UTF-8 L=de_DE.UTF-8 C=en_GB.UTF-8 E=vim S=none")
    assert finish(child) == 0


@pytest.mark.over_https
def test_no_tty_with_stdin_from_pipe_keeps_streams_apart(ws, running):
    p = project(ws)
    r, _ = run(ws, ["exec", "-T"], cwd=p,
               input=b"echo to-out; echo to-err >&2; tty || true; exit 4\n")
    assert r.rc == 4
    assert r.out_lines == ["to-out", "not a tty"]
    assert r.err_lines == ["to-err"]


def test_no_tty_with_stdin_from_file(ws, running):
    p = project(ws)
    script = ws.root / "script.sh"
    # The rest of the file after the first line is read by cat.
    script.write_text("cat > /tmp/copied; wc -c < /tmp/copied\n" + "x" * 100000 + "\n")
    with open(script, "rb") as f:
        r, _ = run(ws, ["exec", "-T"], cwd=p, stdin=f)
    assert r.rc == 0, r
    assert r.out_lines == ["100001"]


def test_missing_program_is_an_error_with_its_name(ws, running):
    p = project(ws)
    r, _ = run(ws, ["psql", "-T"], cwd=p, env={"PATH": "/nowhere"})
    assert r.rc == 127, r
    assert "command not found: psql" in r.err


# --- logs ----------------------------------------------------------------------------

def test_logs_follows_the_log_until_interrupted(ws, running):
    p = project(ws)
    child = spawn(ws, ["logs"], cwd=p)
    time.sleep(1.5)
    exec_in(NAME, "sh", "-c", "echo log-line-$((6*7)) >> /var/log/odoo/odoo.log")
    child.expect_exact("log-line-42")
    child.send("\x03")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 130
    assert "error executing" not in plain(child.before)


def test_logs_without_instance_fails(ws, running):
    p = ws.make_project("no-such-instance", checkout=False)
    r, _ = run(ws, ["logs"], cwd=p)
    assert r.rc == 1
    assert r.err_lines[0].startswith("could not get odoo instance: ")


# --- psql ------------------------------------------------------------------------------

def test_psql_without_terminal_says_to_use_no_tty(ws, running):
    p = project(ws)
    r, _ = run(ws, ["psql"], cwd=p)
    assert r.rc == 1 and r.out == "", r
    assert r.err_lines == ["stdin is not a terminal",
                           "use -T to run without a terminal: echo 'select 1' | zun psql -T"], r


def password_files(name=NAME):
    return exec_in(name, "sh", "-c", "ls -a /tmp | grep -c '^.zun-pgpass-' || true").strip()


def test_psql_password_only_in_a_private_file(ws, running):
    p = project(ws)
    child = spawn(ws, ["psql"], cwd=p)
    child.expect(pexpect.EOF)
    child.close()
    out = plain(child.before)
    assert "args=-h 127.0.0.1 -U odoo access_local" in out
    # Not in the environment: the daemon passes that to a helper process
    # in its argument list on the host.
    assert "PGPASSWORD=unset" in out
    assert "passfile=600 postgres *:*:*:*:s3cret-pw" in out
    assert "password-in-argv=0" in out
    # Open for psql, the file's name is already gone.
    assert "passfile-name-left=0" in out
    assert child.exitstatus == 0
    assert password_files() == "0"


def test_psql_leaves_no_password_file_when_killed(ws, running):
    p = project(ws)
    # A file left by an older run that died, a minute old, goes as well.
    exec_in(NAME, "sh", "-c", "touch -d '-2 minutes' /tmp/.zun-pgpass-stale; chown postgres /tmp/.zun-pgpass-stale; "
            "touch /tmp/psql-stays")
    try:
        child = spawn(ws, ["psql"], cwd=p)
        child.expect_exact("staying")
        os.kill(child.pid, signal.SIGKILL)
        child.expect(pexpect.EOF)
        child.close()
        assert password_files() == "0"
    finally:
        exec_in(NAME, "rm", "-f", "/tmp/psql-stays", "/tmp/.zun-pgpass-stale")


def test_psql_no_tty_reads_standard_input(ws, running):
    p = project(ws)
    r, _ = run(ws, ["psql", "-T"], cwd=p, input=b"select 1;\n")
    assert r.rc == 0, r
    assert "stdin: select 1;" in r.out_lines
    assert "password-in-argv=0" in r.out_lines


def test_psql_with_unreadable_conf_fails(ws, running):
    p = project(ws)
    (p / "conf" / "odoo.conf").chmod(0)
    r, _ = run(ws, ["psql", "-T"], cwd=p)
    assert r.rc == 1
    assert "cannot open odoo.conf file" in r.err


# --- ps ----------------------------------------------------------------------------------

def table_rows(text):
    rows = []
    for line in plain(text).splitlines():
        cells = [c.strip() for c in line.strip().strip("│").split("│")]
        if len(cells) == 3 and cells[0] != "NAME":
            rows.append(cells)
    return rows


def test_ps_without_projects_shows_header_only(ws, running):
    r, _ = run(ws, ["ps"], cwd=ws.home)
    assert r.rc == 0, r
    assert "NAME" in r.err and "IPV4" in r.err
    assert table_rows(r.err) == []
    r, _ = run(ws, ["ps", "--json"], cwd=ws.home)
    assert json.loads(r.out) == []


@pytest.mark.over_https
def test_ps_lists_projects_among_other_instances(ws, running):
    project(ws)
    project(ws, name=STOPPED)
    (ws.projects / "no-instance-project").mkdir()
    r, _ = run(ws, ["ps"], cwd=ws.home)
    assert r.rc == 0, r
    rows = table_rows(r.err)
    names = [row[0] for row in rows]
    assert sorted(names) == sorted([NAME, STOPPED])
    by_name = {row[0]: row for row in rows}
    assert by_name[NAME][1] == "RUNNING" and by_name[NAME][2].startswith("10.")
    assert by_name[STOPPED][1:] == ["STOPPED", ""]

    r, _ = run(ws, ["ps", "--json"], cwd=ws.home)
    assert r.rc == 0
    listed = {entry["name"]: entry for entry in json.loads(r.out)}
    assert set(listed) == {NAME, STOPPED}
    assert listed[NAME]["state"] == "RUNNING" and listed[NAME]["ipv4"] == by_name[NAME][2]
    if CLUSTER:
        # A clustered daemon places each instance on a member.
        assert listed[NAME]["location"] == CLUSTER and listed[STOPPED]["location"] == CLUSTER
        del listed[STOPPED]["location"]
    assert listed[STOPPED] == {"name": STOPPED, "state": "STOPPED", "ipv4": ""}
