"""Commands when the daemon cannot be reached: clear lines, no hang."""

import socket

import pexpect
import pytest

from conftest import chown_tree, plain

# (arguments, exit status, the failure line on standard error starts with this)
# Standard output stays empty: failures are told on standard error only.
CASES = [
    (["start"], 1, "could not get odoo instance: cannot reach the incus daemon at "),
    (["stop"], 1, "could not get odoo instance: cannot reach the incus daemon at "),
    (["restart"], 1, "could not get odoo instance: cannot reach the incus daemon at "),
    # Only a 404 answer means the image is missing: an unreachable daemon is
    # reported as what it is.
    (["instance", "create"], 1, "could not create odoo instance: cannot reach the incus daemon at "),
    (["baseupdate"], 1, "failed to connect to incus: cannot reach the incus daemon at "),
]


def dead_socket(path):
    """A socket file that nobody listens on: connections are refused."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(path))
    s.close()


@pytest.mark.parametrize("kind", ["missing", "refused"])
def test_unreachable_daemon(ws, kind):
    sock = ws.root / "incus.socket"
    if kind == "refused":
        dead_socket(sock)
        chown_tree(ws.root)
    ws.write_zun_yaml(socket=sock)
    p = ws.make_project("down")
    for args, status, err_start in CASES:
        # Downloads go nowhere reachable: nothing may be fetched before the connect.
        r = ws.run(args, cwd=p, timeout=60,
                   env={"ZUN_IMAGE_BASE_URL": "http://127.0.0.1:9/file/zun-images/"})
        assert r.rc == status, (args, r)
        # One line for one failure, naming the daemon's socket and the cause.
        failures = [line for line in r.err_lines if "incus daemon" in line]
        assert len(failures) == 1, (args, r)
        assert failures[0].startswith(err_start + f"{sock}: "), (args, r)
        assert failures[0].endswith("Connection refused" if kind == "refused" else "No such file or directory"), \
            (args, r)
        assert r.out_lines == [], (args, r)
        assert not any(line.startswith("get ") for line in r.err_lines), (args, r)
        assert r.seconds < 30, (args, r.seconds)


def test_destroy_confirmed_with_daemon_down_fails_cleanly(ws):
    ws.write_zun_yaml(socket=ws.root / "incus.socket")
    p = ws.make_project("down-destroy")
    child = ws.spawn(["instance", "destroy"], cwd=p, timeout=30)
    for question in ("Are you sure", "Are you really sure"):
        child.expect_exact(f"{question} you want to destroy the down-destroy instance?")
        child.send("y")
        child.send("\r")
    child.expect(pexpect.EOF)
    child.close()
    out = plain(child.before)
    assert child.exitstatus == 1, out
    assert out.count("could not get instance:") == 1, out
    assert "Error executing command:" not in out
