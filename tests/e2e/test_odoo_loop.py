"""The developer's loop in a running project container: `zun odoo`,
`install`, `update` (--changed, --list), `shell` and `debug`, against the
stand-in odoo-bin of the fake checkout and a real PostgreSQL server
(odoo_db.py). odoo.service runs the stand-in; debugpy is Debian's
python3-debugpy in the project image, reached from the host with a small DAP
client."""

import json
import shutil
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pexpect
import pytest

from conftest import (BIN, Result, as_test_user, chown_tree, exec_in, incus, instance_exists, instance_info,
                      plain)
from odoo_db import fresh_workspace, start_with_standin, wait_for_standin

PROJECT = "loop"
DEBUG_PORT = 5678


def manifest(name, depends=("base",)):
    return repr({"name": name, "version": "1.0", "depends": list(depends), "data": [], "demo": []}) + "\n"


class LoopProject:
    def __init__(self, pg):
        self.ws = fresh_workspace("odoo-loop-module", PROJECT)
        self.pg = pg
        self.dbname = pg.create_odoo_database(f"{PROJECT}_local", partners=25)
        self.path = self.ws.make_project(PROJECT)
        (self.path / "conf" / "odoo.conf").write_text(pg.odoo_conf(self.dbname))
        self.add_addon("loop_ok", standin={"tables": {"x_loop_ok": ["name varchar"]}})
        self.ip = start_with_standin(self.ws, self.path, PROJECT)

    def add_addon(self, name, standin=None, files=None):
        addon = self.path / "addons" / name
        addon.mkdir(parents=True, exist_ok=True)
        (addon / "__manifest__.py").write_text(manifest(name))
        (addon / "__init__.py").write_text("")
        if standin is not None:
            (addon / "standin.json").write_text(json.dumps(standin))
        for relative, text in (files or {}).items():
            (addon / relative).parent.mkdir(parents=True, exist_ok=True)
            (addon / relative).write_text(text)
        chown_tree(self.path / "addons")
        return addon

    def zun(self, *args, stdin="", timeout=300):
        began = time.monotonic()
        proc = subprocess.run(as_test_user([BIN, *args]), cwd=self.path, env=self.ws.env(),
                              capture_output=True, text=True, timeout=timeout, input=stdin)
        return Result(proc.returncode, proc.stdout, proc.stderr, time.monotonic() - began)

    def spawn(self, *args):
        return self.ws.spawn(list(args), cwd=self.path, timeout=90)

    def module_states(self):
        with self.pg.connect(self.dbname) as conn, conn.cursor() as cur:
            cur.execute("select name, state from ir_module_module order by name")
            return dict(cur.fetchall())

    def service_active(self):
        return incus("exec", PROJECT, "--", "systemctl", "is-active", "odoo.service", check=False).strip()

    def close(self):
        if instance_exists(PROJECT):
            incus("delete", "--force", PROJECT, check=False)


@pytest.fixture(scope="module")
def loop(pg):
    project = LoopProject(pg)
    yield project
    project.close()


def run_logs(project, kind):
    return sorted((project.path / ".zun" / "logs").glob(f"{kind}-*.log"))


def assert_service_back(loop):
    assert loop.service_active() == "active"
    wait_for_standin(loop.ip, timeout=60)


def test_install_then_update_only_what_changed(loop):
    r = loop.zun("install", "loop_ok")
    assert r.rc == 0, r
    assert r.out == "", r
    # The progress names the module from Odoo's own log line.
    assert "loading loop_ok" in plain(r.err), r
    assert "stopping odoo.service" in r.err and "starting odoo.service" in r.err, r
    done = [line for line in plain(r.err).splitlines() if line.startswith("installed: ")]
    assert len(done) == 1 and "loop_ok" in done[0].split(": ")[1].split(", "), r
    assert loop.module_states()["loop_ok"] == "installed"
    assert_service_back(loop)
    log = run_logs(loop, "install")[-1].read_text()
    assert "Loading module loop_ok" in log

    # What was installed through zun is not changed since.
    r = loop.zun("update", "--list")
    assert (r.rc, r.out) == (0, ""), r

    # An edit, and an add-on never updated through zun, are listed; files Odoo
    # never reads are not an edit.
    (loop.path / "addons" / "loop_ok" / "models.py").write_text("x = 1\n")
    loop.add_addon("loop_new")
    cache = loop.path / "addons" / "loop_ok" / "__pycache__"
    cache.mkdir()
    (cache / "models.cpython-311.pyc").write_bytes(b"\0compiled")
    chown_tree(loop.path / "addons")
    r = loop.zun("update", "--list")
    assert r.rc == 0, r
    assert r.out.splitlines() == ["loop_new", "loop_ok"]

    r = loop.zun("update", "--changed")
    assert r.rc == 0, r
    assert "loading loop_ok" in plain(r.err) and "loading loop_new" in plain(r.err), r
    assert loop.module_states()["loop_new"] == "installed"
    assert_service_back(loop)
    r = loop.zun("update", "--list")
    assert (r.rc, r.out) == (0, ""), r
    r = loop.zun("update", "--changed")
    assert r.rc == 0 and "no add-on changed" in r.err, r

    # Named modules are updated whatever changed.
    r = loop.zun("update", "loop_ok")
    assert r.rc == 0, r
    assert "loading loop_ok" in plain(r.err), r


def test_failing_update_shows_the_traceback_and_starts_the_service_again(loop):
    good = {"tables": {"x_loop_fragile": ["name varchar"]}}
    addon = loop.add_addon("loop_fragile", standin=good)
    try:
        r = loop.zun("install", "loop_fragile")
        assert r.rc == 0, r
        (addon / "standin.json").write_text(json.dumps({"load_error": "ValueError: field x_total has no compute"}))
        before = run_logs(loop, "update")
        r = loop.zun("update", "--changed")
        # odoo-bin's own status: preload_registries' -1.
        assert r.rc == 255, r
        assert r.out == "", r
        lines = plain(r.err).splitlines()
        assert "Traceback (most recent call last):" in lines, r
        assert "ValueError: field x_total has no compute" in lines, r
        # The traceback, not the whole log.
        assert not any("Odoo version" in line or "addons paths" in line for line in lines), r
        # Two runs in one second share a stamp, the second with a suffix, so
        # the new file is told by the set, not by its place in a sort.
        added = set(run_logs(loop, "update")) - set(before)
        assert len(added) == 1, added
        log_file = added.pop()
        assert str(log_file) in r.err, r
        assert "Odoo version" in log_file.read_text()
        assert_service_back(loop)
        # A failed update records nothing: the add-on is still to be updated.
        r = loop.zun("update", "--list")
        assert (r.rc, r.out) == (0, "loop_fragile\n"), r
    finally:
        (addon / "standin.json").write_text(json.dumps(good))


def test_failing_install_of_a_module_that_cannot_load(loop):
    loop.add_addon("loop_broken", standin={"load_error": "ImportError: cannot import name 'Missing'"})
    try:
        r = loop.zun("install", "loop_broken")
        assert r.rc == 255, r
        assert "ImportError: cannot import name 'Missing'" in plain(r.err).splitlines(), r
        assert_service_back(loop)
        assert "loop_broken" not in loop.module_states()
    finally:
        shutil.rmtree(loop.path / "addons" / "loop_broken")


def test_interrupted_update_starts_the_service_again(loop):
    loop.add_addon("loop_slow", standin={"sleep": 120})
    try:
        child = loop.spawn("install", "loop_slow")
        child.expect("loading loop_slow")
        began = time.monotonic()
        child.sendintr()
        child.expect("starting odoo.service")
        child.expect(pexpect.EOF)
        child.close()
        # Odoo was stopped by the interrupt, not by the end of its module.
        assert time.monotonic() - began < 60
        assert child.exitstatus not in (None, 0), child.before
        assert_service_back(loop)
        assert "loop_slow" not in loop.module_states()
    finally:
        shutil.rmtree(loop.path / "addons" / "loop_slow")


def test_unknown_module_and_crash_fail(loop):
    r = loop.zun("install", "loop_nosuch")
    assert r.rc == 1, r
    assert "loop_nosuch: no such module" in plain(r.err), r
    assert_service_back(loop)

    loop.add_addon("loop_crash", standin={"crash": "SystemError: odoo-bin died"})
    try:
        r = loop.zun("install", "loop_crash")
        assert r.rc == 1, r
        assert "SystemError: odoo-bin died" in plain(r.err).splitlines(), r
        assert "exit status 1" in r.err, r
        assert_service_back(loop)
    finally:
        shutil.rmtree(loop.path / "addons" / "loop_crash")


def test_odoo_passes_arguments_and_exit_status(loop):
    r = loop.zun("odoo", "-T", "shell", stdin="import sys\nprint('db', env.cr.conn.info.dbname)\nsys.exit(7)\n")
    assert r.rc == 7, r
    # odoo.conf reached odoo-bin without -c: the database is the project's.
    assert f"db {loop.dbname}" in r.out.splitlines(), r

    r = loop.zun("odoo", "-T", "--no-such-option")
    assert r.rc == 2, r
    assert "no such option: --no-such-option" in r.err, r

    r = loop.zun("odoo", "shell", stdin="print(1)\n")
    assert r.rc == 1 and "stdin is not a terminal" in r.err, r


def partner_count(loop):
    with loop.pg.connect(loop.dbname) as conn, conn.cursor() as cur:
        cur.execute("select count(*) from res_partner where active")
        return cur.fetchone()[0]


def test_shell_runs_a_script_from_standard_input(loop):
    r = loop.zun("shell", "-T", stdin="print(env['res.partner'].search_count([]))\n")
    assert r.rc == 0, r
    assert r.out.strip().splitlines()[-1] == str(partner_count(loop)), r

    r = loop.zun("shell", "-T", stdin="raise KeyError('nope')\n")
    assert r.rc == 1, r
    assert "KeyError: 'nope'" in r.err, r


def test_shell_on_a_terminal(loop):
    child = loop.spawn("shell")
    child.expect(">>> ")
    child.sendline("print('partners', env['res.partner'].search_count([]) * 2)")
    child.expect(f"partners {partner_count(loop) * 2}")
    child.expect(">>> ")
    child.sendeof()
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0


def dap_initialize(ip, port=DEBUG_PORT, timeout=20):
    """Sends a DAP initialize request and returns the response to it."""
    request = json.dumps({"seq": 1, "type": "request", "command": "initialize",
                          "arguments": {"clientID": "zun-e2e", "adapterID": "debugpy",
                                        "pathFormat": "path", "linesStartAt1": True}}).encode()
    with socket.create_connection((ip, port), timeout=timeout) as conn:
        conn.sendall(b"Content-Length: %d\r\n\r\n" % len(request) + request)
        data = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            while b"\r\n\r\n" in data:
                head, rest = data.split(b"\r\n\r\n", 1)
                length = int(head.decode().split("Content-Length:")[1].strip())
                if len(rest) < length:
                    break
                message = json.loads(rest[:length])
                data = rest[length:]
                if message.get("type") == "response" and message.get("command") == "initialize":
                    return message
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
    raise AssertionError("no answer to initialize")


def http_answers(ip, timeout=3):
    try:
        urllib.request.urlopen(f"http://{ip}:8069/", timeout=timeout)
        return True
    except urllib.error.HTTPError:
        return True
    except OSError:
        return False


def debug_status(loop):
    r = loop.zun("debug", "status")
    assert r.rc == 0, r
    return r.out.strip()


def test_debug_on_off_status_and_attach(loop):
    assert debug_status(loop) == "off"
    r = loop.zun("debug", "on")
    assert r.rc == 0, r
    assert f"{loop.ip}:{DEBUG_PORT}" in r.err, r
    assert debug_status(loop) == "on"
    answer = dap_initialize(loop.ip)
    assert answer["success"] is True, answer
    assert answer["body"].get("supportsConfigurationDoneRequest") is True, answer
    # One worker, and Odoo serving.
    cmdline = exec_in(PROJECT, "sh", "-c",
                      "tr '\\0' ' ' </proc/$(systemctl show -p MainPID --value odoo.service)/cmdline")
    assert "-m debugpy" in cmdline and "--workers=0" in cmdline, cmdline
    wait_for_standin(loop.ip, timeout=60)

    r = loop.zun("debug", "off")
    assert r.rc == 0, r
    assert debug_status(loop) == "off"
    wait_for_standin(loop.ip, timeout=60)
    with pytest.raises(OSError):
        socket.create_connection((loop.ip, DEBUG_PORT), timeout=3).close()

    # --wait holds Odoo until a debugger attaches.
    r = loop.zun("debug", "on", "--wait")
    assert r.rc == 0, r
    assert debug_status(loop) == "on"
    time.sleep(3)
    assert not http_answers(loop.ip)
    assert dap_initialize(loop.ip)["success"] is True
    r = loop.zun("debug", "off")
    assert r.rc == 0, r
    wait_for_standin(loop.ip, timeout=60)


def test_editor_attach_entry_maps_every_mount(loop):
    r = loop.zun("config", "vscode")
    assert r.rc == 0, r
    launch = json.loads((loop.path / ".vscode" / "launch.json").read_text())
    attach = [c for c in launch["configurations"] if c["request"] == "attach"]
    assert len(attach) == 1
    assert attach[0]["connect"] == {"host": f"{PROJECT}.local", "port": DEBUG_PORT}
    mappings = {m["remoteRoot"]: m["localRoot"] for m in attach[0]["pathMappings"]}
    devices = instance_info(PROJECT)["devices"]
    mounted = {d["path"]: d["source"] for d in devices.values() if d.get("type") == "disk" and d.get("source")}
    mounted.pop("/opt/odoo/conf", None)
    mounted.pop("/opt/odoo/data", None)
    assert mappings == mounted
