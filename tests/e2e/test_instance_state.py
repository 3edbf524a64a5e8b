"""`zun start`, `stop` and `restart` against the real daemon."""

import subprocess
import time

import pytest

from conftest import (as_test_user, exec_in, file_in, in_bridge, incus, instance_exists,
                      instance_state, ipv4_of, start_and_wait_ipv4)

HEADER = "prio;host;ip;user;key;port"

# A unit that adds a line to /var/log/shutdowns when systemd stops it, which
# happens only in a clean shutdown (a forced stop kills it).
SHUTDOWN_MARKER = """[Unit]
Description=Record clean shutdowns
After=local-fs.target

[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/true
ExecStop=/bin/sh -c 'date +%%s >>/var/log/shutdowns'

[Install]
WantedBy=multi-user.target
"""


def install_shutdown_marker(name):
    exec_in(name, "sh", "-c", 'printf "%s" "$1" >/etc/systemd/system/shutdown-marker.service && '
            "systemctl enable --now shutdown-marker.service", "sh", SHUTDOWN_MARKER)


def created(ws, name, version="17.0"):
    p = ws.make_project(name, version=version)
    r = ws.run(["instance", "create"], cwd=p)
    assert r.rc == 0, r
    return p


def in_order(lines, expected):
    """True when the expected lines appear in this order (others may lie between)."""
    pos = 0
    for line in lines:
        if pos < len(expected) and line == expected[pos]:
            pos += 1
    return pos == len(expected)


def ssh_login(ws, key, ip, attempts=40):
    """Logs in as odoo over SSH with the user's key; sshd may still be starting."""
    cmd = as_test_user(["ssh", "-i", str(key), "-o", "BatchMode=yes",
                        "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                        "-o", "ConnectTimeout=5", "-o", "LogLevel=ERROR",
                        f"odoo@{ip}", "id -u; id -g"])
    last = None
    for _ in range(attempts):
        last = subprocess.run(cmd, env=ws.env(), capture_output=True, text=True, timeout=30,
                              stdin=subprocess.DEVNULL)
        if last.returncode == 0:
            return last.stdout.split()
        time.sleep(0.5)
    raise AssertionError(f"ssh login failed: {last.stderr}")


@pytest.mark.over_https
def test_start_waits_for_address_installs_key_and_writes_ssh_row(ws):
    p = created(ws, "start-ok")
    key = ws.make_ssh_key()
    pub = key.with_suffix(".pub").read_bytes()
    host_list = ws.write_host_list([
        HEADER,
        "10;acme.local;10.1.1.1;odoo;id_rsa;22",
        "10;start-ok.local;10.9.9.9;root;other;2222",
        "10;start-ok.dev;10.2.2.2;odoo;id_rsa;22",
    ])

    r = ws.run(["start"], cwd=p)
    assert r.rc == 0, r
    assert in_order(r.err_lines, ["Starting start-ok",
                                  "Waiting for instance start-ok to be RUNNING",
                                  "start-ok started",
                                  "start-ok RUNNING"]), r

    state = instance_state("start-ok")
    assert state["status"] == "Running"
    ip = ipv4_of(state)
    assert ip and in_bridge(ip), state["network"]

    assert file_in("start-ok", "/home/odoo/.ssh/authorized_keys") == pub
    assert exec_in("start-ok", "stat", "-c", "%a %u %g",
                   "/home/odoo/.ssh/authorized_keys").split() == ["600", "1001", "1001"]

    assert host_list.read_text().splitlines() == [
        HEADER,
        "10;acme.local;10.1.1.1;odoo;id_rsa;22",
        "10;start-ok.dev;10.2.2.2;odoo;id_rsa;22",
        f"10;start-ok.local;{ip};odoo;id_rsa;22",
    ]
    calls = ws.sshconfig_calls()
    assert len(calls) == 1, calls
    assert calls[0].startswith("\n"), calls  # no arguments
    assert f"10;start-ok.local;{ip};odoo;id_rsa;22" in calls[0]  # the row is written first

    assert ssh_login(ws, key, ip) == ["1001", "1001"]


SSHCONFIG_NOTE = ("note: no sshconfig program on PATH: ~/.ssh/sshconfig.csv is updated, your SSH configuration "
                  "is not regenerated from it")


def test_start_of_running_instance_reinstalls_key_and_notes_missing_sshconfig(ws):
    p = created(ws, "start-again")
    key = ws.make_ssh_key()
    pub = key.with_suffix(".pub").read_bytes()
    host_list = ws.write_host_list([HEADER])
    ip = start_and_wait_ipv4("start-again")
    exec_in("start-again", "sh", "-c", "echo hand-added >/home/odoo/.ssh/authorized_keys",
            user=1001)

    r = ws.run(["start"], cwd=p, with_sshconfig=False)
    assert r.rc == 0, r
    assert r.err_lines[:2] == ["Starting start-again", "start-again RUNNING"], r
    assert not any(line.startswith("Waiting for instance") for line in r.err_lines), r
    # A missing program is one note, not an error.
    assert r.err_lines[2:] == [SSHCONFIG_NOTE], r
    assert file_in("start-again", "/home/odoo/.ssh/authorized_keys") == pub
    assert host_list.read_text().splitlines() == [HEADER, f"10;start-again.local;{ip};odoo;id_rsa;22"]
    assert ws.sshconfig_calls() == []


def test_first_start_creates_the_host_list_with_its_header(ws):
    p = created(ws, "start-nolist")
    key = ws.make_ssh_key()
    r = ws.run(["start"], cwd=p)
    assert r.rc == 0, r
    assert not any("sshconfig" in line for line in r.err_lines), r
    ip = ipv4_of(instance_state("start-nolist"))
    assert (ws.home / ".ssh" / "sshconfig.csv").read_text().splitlines() == [
        "prio;host;address;user;key;port", f"10;start-nolist.local;{ip};odoo;id_rsa;22"]
    assert len(ws.sshconfig_calls()) == 1
    # The key is installed before the host list is read.
    assert file_in("start-nolist", "/home/odoo/.ssh/authorized_keys") == \
        key.with_suffix(".pub").read_bytes()


def test_start_fails_on_missing_private_key_after_starting(ws):
    p = created(ws, "start-nokey")
    key = ws.make_ssh_key()
    key.unlink()
    ws.write_host_list([HEADER])
    r = ws.run(["start"], cwd=p)
    assert r.rc == 1, r
    # The missing key is told once, in the failure's line, and the next says
    # how to make one or where to name another.
    assert len([line for line in r.err_lines if "ssh key file not found" in line]) == 1, r
    failure = [i for i, line in enumerate(r.err_lines)
               if line.startswith("error uploading sshkey: ssh key file not found: ")]
    assert len(failure) == 1, r
    assert r.err_lines[failure[0] + 1:] == [
        "make one with ssh-keygen -t ed25519 -f ~/.ssh/id_rsa, or name yours in system.ssh_key of zun.yaml"], r
    assert r.out_lines == [], r
    assert instance_state("start-nokey")["status"] == "Running"
    assert ws.sshconfig_calls() == []


def test_start_without_instance_reports_and_fails(ws):
    p = ws.make_project("start-none")
    r = ws.run(["start"], cwd=p)
    assert r.rc == 1, r
    assert len([line for line in r.err_lines if line.startswith("could not get odoo instance:")]) == 1, r
    assert r.out_lines == [], r
    assert not any(line.startswith("Starting") for line in r.err_lines), r


@pytest.mark.over_https
def test_stop_shows_step_wait_done_and_state_lines(ws):
    p = created(ws, "stop-ok")
    start_and_wait_ipv4("stop-ok")
    r = ws.run(["stop"], cwd=p)
    assert r.rc == 0, r
    assert r.err_lines == ["Stopping stop-ok",
                           "Waiting for instance stop-ok to be STOPPED",
                           "stop-ok stopped",
                           "stop-ok STOPPED"], r
    assert instance_state("stop-ok")["status"] == "Stopped"

    again = ws.run(["stop"], cwd=p)
    assert again.rc == 0, again
    assert again.err_lines == ["Stopping stop-ok", "stop-ok STOPPED"], again


def test_stop_shuts_the_instance_down_cleanly(ws):
    p = created(ws, "stop-clean")
    start_and_wait_ipv4("stop-clean")
    install_shutdown_marker("stop-clean")
    incus("stop", "stop-clean")  # the incus client shuts down cleanly: the marker works
    assert len(file_in("stop-clean", "/var/log/shutdowns").split()) == 1
    start_and_wait_ipv4("stop-clean")
    r = ws.run(["stop"], cwd=p)
    assert r.rc == 0, r
    assert len(file_in("stop-clean", "/var/log/shutdowns").split()) == 2


def test_restart_cycles_a_running_instance_without_touching_ssh(ws):
    p = created(ws, "restart-ok")
    ws.make_ssh_key()
    ws.write_host_list([HEADER])
    start_and_wait_ipv4("restart-ok")
    pid1_before = instance_state("restart-ok")["pid"]

    r = ws.run(["restart"], cwd=p)
    assert r.rc == 0, r
    assert in_order(r.err_lines, ["Stopping restart-ok",
                                  "Waiting for instance restart-ok to be STOPPED",
                                  "restart-ok stopped",
                                  "restart-ok STOPPED",
                                  "Starting restart-ok",
                                  "Waiting for instance restart-ok to be RUNNING",
                                  "restart-ok started",
                                  "restart-ok RUNNING"]), r
    state = instance_state("restart-ok")
    assert state["status"] == "Running"
    assert state["pid"] != pid1_before  # a new init, not the old one
    assert ipv4_of(state), state["network"]
    assert file_in("restart-ok", "/home/odoo/.ssh/authorized_keys") is None
    assert ws.sshconfig_calls() == []
    assert (ws.home / ".ssh" / "sshconfig.csv").read_text() == HEADER + "\n"


def test_wait_bound_ends_start_of_instance_without_address(ws):
    # Version 18.0 uses odoo-noble, which the suite imports from the image whose
    # network is switched off: the instance runs but never gets an address.
    p = created(ws, "start-noaddr", version="18.0")
    ws.make_ssh_key()
    ws.write_host_list([HEADER])
    r = ws.run(["start"], cwd=p, env={"ZUN_WAIT_TIMEOUT": "10"}, timeout=120)
    assert r.rc == 1, r
    assert "Waiting for instance start-noaddr to be RUNNING" in r.err_lines, r
    assert len([line for line in r.err_lines if line.startswith("could not set instance state")]) == 1, r
    assert any(line.startswith("could not set instance state:") and
               "did not become RUNNING with an IPv4 address" in line for line in r.err_lines), r
    assert r.out_lines == [], r
    assert r.seconds < 60, r.seconds
    state = instance_state("start-noaddr")
    assert state["status"] == "Running" and not ipv4_of(state)
    assert ws.sshconfig_calls() == []


def test_start_of_an_instance_started_elsewhere_waits_for_its_address(ws):
    # Started by the incus tool (or by a start cut short by Ctrl-C): running,
    # but its address may still be on its way. The row needs one.
    p = created(ws, "start-early")
    ws.make_ssh_key()
    host_list = ws.write_host_list([HEADER])
    incus("start", "start-early")
    r = ws.run(["start"], cwd=p)
    assert r.rc == 0, r
    ip = ipv4_of(instance_state("start-early"))
    assert ip, r
    assert host_list.read_text().splitlines() == [HEADER, f"10;start-early.local;{ip};odoo;id_rsa;22"], r


def test_start_of_a_running_instance_that_gets_no_address_writes_no_row(ws):
    # odoo-noble (18.0) never gets an address: an empty address field would
    # make ssh reject the whole host list.
    p = created(ws, "start-runnoaddr", version="18.0")
    ws.make_ssh_key()
    rows = [HEADER, "10;acme.local;10.1.1.1;odoo;id_rsa;22"]
    host_list = ws.write_host_list(rows)
    incus("start", "start-runnoaddr")
    r = ws.run(["start"], cwd=p, env={"ZUN_WAIT_TIMEOUT": "5"}, timeout=120)
    assert r.rc == 1, r
    assert any("did not become RUNNING with an IPv4 address" in line for line in r.err_lines), r
    assert host_list.read_text().splitlines() == rows
    assert ws.sshconfig_calls() == []


def test_commands_outside_a_project_change_nothing(ws):
    # A directory named like a project but outside the projects directory.
    ws.make_project("outside-me")
    outside = ws.root / "outside-me"
    (ws.projects / "outside-me").rename(outside)
    before = incus("list", "-c", "ns", "-f", "csv")
    for args in (["instance", "create"], ["instance", "destroy"], ["start"], ["stop"],
                 ["restart"]):
        r = ws.run(args, cwd=outside, timeout=30)
        assert r.rc == 1, (args, r)
        assert r.err_lines == ["not in a project directory"], (args, r)
        assert r.out_lines == [], (args, r)
    assert incus("list", "-c", "ns", "-f", "csv") == before
    assert not instance_exists("outside-me")
