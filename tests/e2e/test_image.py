"""`zun image build` and `zun image list` against the suite's daemon.

The suite's own odoo-jammy and pg-e2e were built by `zun image build` from
the local base e2e-base (lib/zun-images.sh); these tests check what users
meet beside that: refused input that changes nothing, a failing step, Ctrl-C,
a second build of the same alias, and the listing.
"""

import json
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import BIN, as_test_user, incus, incus_query
from odoo_db import GATEWAY

BUILDER = "zun-build-trial-keep"


def daemon_snapshot():
    """The daemon's instances and image aliases, to show that nothing changed."""
    instances = sorted(i["name"] for i in incus_query("/1.0/instances?recursion=1"))
    aliases = {a["name"]: a["target"] for a in incus_query("/1.0/images/aliases?recursion=1")}
    images = sorted(i["fingerprint"] for i in incus_query("/1.0/images?recursion=1"))
    return instances, aliases, images


def fingerprint(alias):
    return {a["name"]: a["target"] for a in incus_query("/1.0/images/aliases?recursion=1")}[alias]


@pytest.fixture
def trial_alias():
    """trial-keep names the suite's odoo-jammy image, as a user's alias would."""
    incus("image", "alias", "create", "trial-keep", fingerprint("odoo-jammy"))
    yield "trial-keep"
    incus("image", "alias", "delete", "trial-keep", check=False)
    incus("delete", "--force", BUILDER, check=False)


class BrokenProxy:
    """Takes connections on the bridge's gateway and closes them at once: the
    proxy check passes, every apt download through it fails."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind((GATEWAY, 0))
        self.sock.listen(16)
        self.url = f"http://{GATEWAY}:{self.sock.getsockname()[1]}"
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.close()

    def close(self):
        self.sock.close()


@pytest.fixture
def broken_proxy():
    proxy = BrokenProxy()
    yield proxy.url
    proxy.close()


@pytest.mark.parametrize("args, message", [
    (["nosuch"], "unknown image nosuch: zun builds odoo-jammy, odoo-noble, pgdg-trixie"),
    (["odoo-jammy-db"], "odoo-jammy-db is only downloaded (zun baseupdate), never run"),
    (["odoo-jammy", "--from", "elsewhere:debian/12"],
     'unknown remote "elsewhere" in --from elsewhere:debian/12 (known: images, local)'),
    (["odoo-jammy", "--from", "no-such-base", "--as", "trial-x"],
     'base image "no-such-base" not found on the daemon (--from)'),
    (["odoo-jammy", "--from", "e2e-base", "--as", "trial-x", "--apt-proxy", "http://127.0.0.1:1"],
     "apt proxy http://127.0.0.1:1 is unreachable: Connection refused"),
    (["odoo-jammy", "odoo-noble", "--as", "trial-x"], "--as takes exactly one image to build"),
])
def test_build_refuses_bad_input_and_changes_nothing(ws, args, message):
    before = daemon_snapshot()
    r = ws.run(["image", "build", *args])
    assert r.rc == 1, r
    assert r.err.count(message) == 1, r
    assert daemon_snapshot() == before


def test_a_failing_step_names_itself_and_leaves_the_old_image(ws, trial_alias, broken_proxy):
    before = daemon_snapshot()
    r = ws.run(["image", "build", "odoo-jammy", "--from", "odoo-jammy", "--as", trial_alias,
                "--apt-proxy", broken_proxy], timeout=600)
    assert r.rc == 1, r
    assert "building trial-keep failed at provision: the recipe ended with exit status 1" in r.err, r
    # The last lines of the step's output come with it.
    assert "recipe: apt-get update failed 5 times" in r.err_lines, r
    assert "launch done in" in r.err and "provision ..." in r.err, r
    assert daemon_snapshot() == before  # no builder, no new image, the alias as it was
    log = ws.home / ".cache" / "zun" / "images" / "trial-keep.log"
    assert "apt-get update failed 5 times" in log.read_text()


def test_ctrl_c_removes_the_builder_and_a_second_build_is_refused(ws, trial_alias, broken_proxy):
    before = daemon_snapshot()
    argv = as_test_user([BIN, "image", "build", "odoo-jammy", "--from", "odoo-jammy",
                         "--as", trial_alias, "--apt-proxy", broken_proxy])
    first = subprocess.Popen(argv, env=ws.env(), cwd=ws.home, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 120
        while not any(i["name"] == BUILDER for i in incus_query("/1.0/instances?recursion=1")):
            assert time.monotonic() < deadline, "the builder never appeared"
            assert first.poll() is None, first.communicate()
            time.sleep(0.5)
        second = ws.run(["image", "build", "odoo-jammy", "--from", "odoo-jammy", "--as", trial_alias])
        assert second.rc == 1, second
        assert second.err.count("a build of trial-keep is already running") == 1, second
        time.sleep(3)  # into the provisioning
        first.send_signal(signal.SIGINT)
        out, err = first.communicate(timeout=300)
    finally:
        if first.poll() is None:
            first.kill()
    assert first.returncode == 1, err
    assert "build of trial-keep interrupted: the builder is removed, trial-keep is unchanged" in err, err
    assert out == ""
    assert daemon_snapshot() == before


def test_an_unchanged_recipe_and_base_is_not_rebuilt(ws):
    before = daemon_snapshot()
    r = ws.run(["image", "build", "odoo-jammy", "--from", "e2e-base"])
    assert r.rc == 0, r
    assert "odoo-jammy is up to date (use --force to rebuild)" in r.err_lines, r
    assert r.out == ""
    assert daemon_snapshot() == before


def test_list_tells_built_from_missing(ws):
    r = ws.run(["image", "list", "--json"])
    assert r.rc == 0, r
    rows = {row["alias"]: row for row in json.loads(r.out)}
    assert list(rows) == ["odoo-jammy", "odoo-jammy-db", "odoo-noble", "odoo-noble-db", "pgdg-trixie"]
    jammy = rows["odoo-jammy"]
    assert jammy["present"] and jammy["origin"] == "built", jammy
    assert jammy["up_to_date"] is True and jammy["recipe"] == jammy["current_recipe"], jammy
    assert jammy["fingerprint"] == fingerprint("odoo-jammy") and jammy["size"] > 0, jammy
    assert rows["pgdg-trixie"]["present"] is False, rows
    assert rows["odoo-jammy-db"]["current_recipe"] == "", rows  # never built by zun

    table = ws.run(["image", "ls"])
    assert table.rc == 0, table
    lines = table.out_lines
    assert lines[0].split() == ["ALIAS", "ORIGIN", "RECIPE", "STATE", "SIZE", "AGE"], table
    jammy_line = next(line for line in lines if line.startswith("odoo-jammy "))
    assert "built" in jammy_line and "up to date" in jammy_line, table
    assert next(line for line in lines if line.startswith("pgdg-trixie ")).split()[1] == "missing", table
