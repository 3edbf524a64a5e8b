"""`zun instance destroy` answered on a real pseudo-terminal."""

import pexpect
import pytest

from conftest import incus, instance_exists, instance_state, plain, start_and_wait_ipv4

FIRST = "Are you sure you want to destroy the {} instance?"
SECOND = "Are you really sure you want to destroy the {} instance?"


def answer(child, key):
    """Picks an answer in the yes/no form (nothing: keep the preset no) and submits."""
    if key:
        child.send(key)
    child.send("\r")


def finish(child):
    child.expect(pexpect.EOF, timeout=180)
    child.close()
    return plain(child.before), child.exitstatus


def make_instance(ws, name, running):
    p = ws.make_project(name)
    (p / "addons" / "module.py").write_text("# work of the developer\n")
    r = ws.run(["instance", "create"], cwd=p)
    assert r.rc == 0, r
    if running:
        start_and_wait_ipv4(name)
    return p


@pytest.mark.parametrize("running", [True, False], ids=["running", "stopped"])
def test_destroy_answered_yes_twice_removes_instance_and_keeps_project(ws, running):
    name = "destroy-yes-run" if running else "destroy-yes-stop"
    p = make_instance(ws, name, running)
    child = ws.spawn(["instance", "destroy"], cwd=p)
    child.expect_exact(FIRST.format(name))
    answer(child, "y")
    child.expect_exact(SECOND.format(name))
    answer(child, "y")
    out, status = finish(child)
    assert status == 0, out
    assert f"instance {name} destroyed" in out
    assert not instance_exists(name)
    assert (p / "addons" / "module.py").read_text() == "# work of the developer\n"
    assert (p / "conf" / "odoo.conf").exists() and (p / "data").is_dir()


@pytest.mark.parametrize("answers", [
    ["n"],          # declined at the first question
    ["y", ""],      # enter at the second keeps its preset "no"
    ["y", "\x03"],  # Ctrl-C at the second question
], ids=["no", "yes-then-default-no", "yes-then-interrupt"])
def test_destroy_declined_keeps_instance(ws, answers):
    name = "destroy-no"
    p = make_instance(ws, name, running=True)
    child = ws.spawn(["instance", "destroy"], cwd=p)
    child.expect_exact(FIRST.format(name))
    for n, key in enumerate(answers):
        if n == 1:
            child.expect_exact(SECOND.format(name))
        if key == "\x03":
            child.send(key)
        else:
            answer(child, key)
    out, status = finish(child)
    assert status == 0, out
    assert f"destroying the {name} instance canceled" in out
    if answers[-1] == "\x03":
        assert "prompt failed:" in out
    if answers == ["n"]:
        assert SECOND.format(name) not in out
    assert instance_state(name)["status"] == "Running"


def test_destroy_without_terminal_refuses_and_keeps_instance(ws):
    name = "destroy-notty"
    p = make_instance(ws, name, running=False)
    r = ws.run(["instance", "destroy"], cwd=p, timeout=30)
    assert r.rc != 0, r
    assert r.err_lines.count(
        "cannot ask for --yes: standard input is not a terminal (give them as flags)") == 1, r
    assert instance_exists(name)
    incus("delete", "--force", name)


def test_destroy_with_yes_needs_no_terminal(ws):
    name = "destroy-yes-flag"
    p = make_instance(ws, name, running=True)
    r = ws.run(["instance", "destroy", "--yes"], cwd=p)
    assert r.rc == 0, r
    # Each wait is announced before it: the stop, then the deletion.
    wanted = [f"Waiting for instance {name} to be STOPPED", f"{name} stopped",
              f"Deleting instance {name}", f"instance {name} destroyed"]
    assert [line for line in r.err_lines if line in wanted] == wanted, r
    assert r.out == "", r
    assert not instance_exists(name)
