"""`zun doctor` against the private daemon and the shared database server, run
as the test account in a private mount namespace whose /etc holds the test's
own hosts, subuid and subgid files (private_etc.py): first a healthy set-up,
then one fault at a time, each with its line and the exit status."""

import json
import os
import re

import pexpect
import pytest

from conftest import BRIDGE_NET, STATE, TEST_UID, TEST_USER, incus, incus_query, plain, start_and_wait_ipv4
from dbserver import (SHARED_HOST, SHARED_PASSWORD, SHARED_PG_PASSWORD, SHARED_USER, ensure_running,
                      server_ip, use_db, use_shared)
from private_etc import Etc

PROJECT = "doc-shop"
ROOT_RANGE = "root:1000000:1000000000\n"
LINE = re.compile(r"^(OK|WARN|FAIL|SKIP) +(\S+) +(.*)$")

GiB = 1 << 30


def subids(etc, subuid, subgid):
    for name, text in (("subuid", subuid), ("subgid", subgid)):
        path = etc.upper / name
        path.write_text(text)
        path.chmod(0o644)


def hosts_text(db_address):
    return f"127.0.0.1 localhost\n#ZUNBEGIN\n{db_address:<16.16} {SHARED_HOST}.local\n#ZUNEND\n".encode()


@pytest.fixture
def healthy(ws, shared_db_server):
    """Everything zun needs for one project, and the workspace's private /etc."""
    use_shared(ws, SHARED_HOST, username=SHARED_USER, password=SHARED_PASSWORD, pg_password=SHARED_PG_PASSWORD)
    ws.make_project(PROJECT, version="17.0")
    ws.instances.remove(PROJECT)  # no container of it is made
    ws.make_ssh_key()
    ws.write_host_list(["prio;host;address;user;key;port"])
    etc = Etc(ws, hosts_text(server_ip(SHARED_HOST)))
    own = f"root:{TEST_UID}:1\n"
    subids(etc, ROOT_RANGE + own, ROOT_RANGE + own)
    return ws, etc


def doctor(etc, *args):
    r = etc.run(["doctor", *args], as_user=True)
    assert r.err == "", r
    return r


def lines(result):
    """(status, name, rest) of every line of the text report."""
    parsed = []
    for line in plain(result.out).splitlines():
        m = LINE.match(line)
        assert m, f"not a report line: {line!r}\n{result}"
        parsed.append(m.groups())
    return parsed


def checks(result):
    report = json.loads(result.out)
    assert all(set(c) == {"name", "status", "detail", "fix"} for c in report), report
    return report


def level(free, total):
    """The disk thresholds of the command, for the machine's real file systems."""
    if free < GiB or free * 100 < total * 2:
        return "fail"
    if free < 5 * GiB or free * 100 < total * 10:
        return "warn"
    return "ok"


def test_healthy_setup_reports_ok_for_each_check(healthy):
    ws, etc = healthy
    r = doctor(etc)
    print(r.out)  # shown with pytest -rP
    assert r.rc == 0, r
    report = lines(r)
    by_name = {}
    for status, name, rest in report:
        by_name.setdefault(name, []).append((status, rest))
    assert [name for _, name, _ in report] == [
        "daemon", "idmap", "network", "image", "image", "project", "ssh-key", "sshconfig", "hosts",
        "database", "database-cpu", "disk", "disk"], r

    version = incus_query("/1.0")["environment"]["server_version"]
    bridge = (STATE / "bridge").read_text().strip()
    db_ip = server_ip(SHARED_HOST)
    # The server's own allowance, whichever db reset made it: at least the projects' 25%.
    allowance = incus("config", "get", SHARED_HOST, "limits.cpu.allowance").strip()
    assert int(allowance.rstrip("%")) >= 25, allowance
    want = {
        "daemon": [("OK", f"Incus {version} reachable at unix:{ws.socket}")],
        "idmap": [("OK", f"root may map id {TEST_UID} (/etc/subuid, /etc/subgid)")],
        "network": [("OK", f"eth0 on bridge {bridge} {BRIDGE_NET.network_address + 1}/{BRIDGE_NET.prefixlen}")],
        "image": [("OK", "odoo-jammy present (used by doc-shop)"),
                  ("OK", "pg-e2e present (used by the database server)")],
        "project": [("OK", f"doc-shop: Odoo 17.0 checked out in {ws.repos}/17.0")],
        "ssh-key": [("OK", "~/.ssh/id_rsa and ~/.ssh/id_rsa.pub present")],
        "sshconfig": [("OK", "~/.ssh/sshconfig.csv present, sshconfig on PATH")],
        "hosts": [("OK", "the zun block of /etc/hosts matches 1 container")],
        "database": [("OK", f"{SHARED_HOST} running at {db_ip}, PostgreSQL accepting connections")],
        "database-cpu": [("OK", f"{SHARED_HOST}: CPU allowance {allowance}")],
    }
    for name, expected in want.items():
        assert by_name[name] == expected, (name, r)

    # Free space of the projects directory, and of the daemon's pool (a dir pool in its state directory).
    fs = os.statvfs(ws.projects)
    free, total = fs.f_bavail * fs.f_frsize, fs.f_blocks * fs.f_frsize
    (disk_status, disk_text), (pool_status, pool_text) = by_name["disk"]
    assert disk_status == level(free, total).upper(), r
    assert disk_text.startswith(f"{ws.projects}: "), r
    assert pool_status in ("OK", "WARN") and pool_text.startswith("storage pool default: "), r

    # The same checks as JSON, in the same order.
    j = doctor(etc, "--json")
    assert j.rc == 0, j
    report_json = checks(j)
    # Free space moves between the two runs on a busy machine: the disk lines
    # are compared up to their figures.
    def steady(detail):
        return re.sub(r": [0-9.]+ \S+ free of .*$", ": <space>", detail)
    assert [(c["status"].upper(), c["name"], steady(c["detail"])) for c in report_json] == \
        [(s, n, steady(re.sub(r"  fix: .*$", "", rest))) for s, n, rest in report], j
    assert all(c["fix"] == "" for c in report_json if c["status"] == "ok"), j
    # No secret of zun.yaml appears anywhere.
    for secret in (SHARED_PASSWORD, SHARED_PG_PASSWORD):
        assert secret not in r.out and secret not in j.out


# --- one fault at a time ---------------------------------------------------------

def unreachable_daemon(ws, etc):
    ws.write_zun_yaml(socket=ws.root / "incus.socket")
    use_db(ws, SHARED_HOST, username=SHARED_USER, password=SHARED_PASSWORD, pg_password=SHARED_PG_PASSWORD)
    ws.instances.remove(SHARED_HOST)


def missing_image(ws, etc):
    use_db(ws, SHARED_HOST, username=SHARED_USER, password=SHARED_PASSWORD, pg_password=SHARED_PG_PASSWORD,
           image="pg-nosuch")
    ws.instances.remove(SHARED_HOST)


def version_not_checked_out(ws, etc):
    ws.make_project("doc-new", version="18.0", checkout=False)
    ws.instances.remove("doc-new")


def remove_checkout(ws, repo):
    (ws.repos / "17.0" / repo / "CHECKOUT").unlink()
    (ws.repos / "17.0" / repo).rmdir()


def repository_missing(ws, etc):
    remove_checkout(ws, "design-themes")




def no_subuid_entry(ws, etc):
    subids(etc, ROOT_RANGE, ROOT_RANGE + f"root:{TEST_UID}:1\n")


def stale_hosts(ws, etc):
    etc.hosts.write_bytes(hosts_text(str(BRIDGE_NET.network_address + 254)))


def no_hosts_block(ws, etc):
    etc.hosts.write_bytes(b"127.0.0.1 localhost\n")


def no_public_key(ws, etc):
    (ws.home / ".ssh" / "id_rsa.pub").unlink()


def no_host_list(ws, etc):
    (ws.home / ".ssh" / "sshconfig.csv").unlink()


def stopped_database(ws, etc):
    incus("stop", SHARED_HOST)


def starved_database(ws, etc):
    # The allowance db reset used to give: every project's queries crawl
    # in it as soon as the machine is busy.
    incus("config", "set", SHARED_HOST, "limits.cpu.allowance=4%")


DAEMON_DOWN = "not checked: the daemon is unreachable"

# (fault, exit status, the lines it changes: (status, name, detail start, fix)).
FAULTS = [
    (unreachable_daemon, 1, [
        ("FAIL", "daemon", "cannot reach the daemon at unix:{root}/incus.socket: ",
         "sudo systemctl start incus (or set incus.socket in zun.yaml)"),
        ("SKIP", "network", DAEMON_DOWN, ""),
        ("SKIP", "image", DAEMON_DOWN, ""),
        ("SKIP", "hosts", DAEMON_DOWN, ""),
        ("SKIP", "database", DAEMON_DOWN, ""),
        ("SKIP", "disk", "storage pool not checked: the daemon is unreachable", ""),
    ]),
    (missing_image, 1, [
        ("FAIL", "image", "pg-nosuch is missing (used by the database server)", "zun image build pg-nosuch"),
    ]),
    (version_not_checked_out, 1, [
        ("FAIL", "project", "doc-new: Odoo 18.0 is not checked out ({repos}/18.0 is missing)",
         "zun repo clone --version 18.0"),
    ]),
    (repository_missing, 1, [
        ("FAIL", "project", "doc-shop: the checkout of Odoo 17.0 lacks design-themes",
         "zun repo clone --version 17.0"),
    ]),
    (no_subuid_entry, 1, [
        ("FAIL", "idmap", "containers cannot map your id: /etc/subuid has no root range holding {uid}",
         "echo root:{uid}:1 | sudo tee -a /etc/subuid && sudo systemctl restart incus"),
    ]),
    (stale_hosts, 0, [
        ("WARN", "hosts", "the zun block of /etc/hosts is stale: " + SHARED_HOST +
         ".local: /etc/hosts says {net}.254, the container has {db}", "sudo zun hosts"),
    ]),
    (no_hosts_block, 0, [
        ("WARN", "hosts", "/etc/hosts has no zun block: containers are not reachable by name", "sudo zun hosts"),
    ]),
    (no_public_key, 1, [
        ("FAIL", "ssh-key", "~/.ssh/id_rsa.pub missing", "ssh-keygen -y -f ~/.ssh/id_rsa > ~/.ssh/id_rsa.pub"),
    ]),
    (no_host_list, 0, [
        ("WARN", "sshconfig", "~/.ssh/sshconfig.csv is missing",
         "echo 'prio;host;address;user;key;port' > ~/.ssh/sshconfig.csv"),
    ]),
    (starved_database, 0, [
        ("WARN", "database-cpu", f"{SHARED_HOST} may use 4% of a CPU, less than the projects' containers (25%)",
         f"incus config set {SHARED_HOST} limits.cpu.allowance=25%"),
    ]),
    # A stopped server has no address, so the block that names its old one is stale too.
    (stopped_database, 1, [
        ("FAIL", "database", f"the database server {SHARED_HOST} is STOPPED", "zun db start"),
        ("WARN", "hosts", "the zun block of /etc/hosts is stale: " + SHARED_HOST +
         ".local: /etc/hosts says {db}, the container has no address", "sudo zun hosts"),
    ]),
]


@pytest.mark.parametrize("fault,status,changed", FAULTS, ids=[f[0].__name__ for f in FAULTS])
def test_each_fault_has_its_line_and_exit_status(healthy, fault, status, changed):
    ws, etc = healthy
    db_ip = server_ip(SHARED_HOST)
    fields = dict(root=ws.root, repos=ws.repos, uid=TEST_UID, db=db_ip,
                  net=str(BRIDGE_NET.network_address).rsplit(".", 1)[0])
    fault(ws, etc)
    try:
        r = doctor(etc, "--json")
        t = doctor(etc)
    finally:
        if fault is stopped_database:
            ensure_running(SHARED_HOST)
        if fault is starved_database:
            incus("config", "set", SHARED_HOST, "limits.cpu.allowance=25%")
    print(t.out)  # shown with pytest -rP
    assert r.rc == status, r
    report = checks(r)
    for want_status, name, detail, fix in changed:
        detail, fix = detail.format(**fields), fix.format(**fields)
        found = [c for c in report if c["name"] == name and c["detail"].startswith(detail)]
        assert len(found) == 1, (name, detail, r)
        assert found[0]["status"] == want_status.lower(), (found, r)
        assert found[0]["fix"] == fix, (found, r)
    # Every other check still passes (or is skipped behind the daemon).
    touched = {(name, status.lower()) for status, name, _, _ in changed}
    failing = [c for c in report if c["status"] in ("fail", "warn") and (c["name"], c["status"]) not in touched]
    assert failing == [], r
    if fault is not unreachable_daemon:
        assert not any(c["status"] == "skip" for c in report), r

    # The text report shows the same line with its fix.
    assert t.rc == status, t
    first = changed[0]
    wanted = [line for line in lines(t) if line[1] == first[1] and line[0] == first[0]]
    assert wanted and any(rest.endswith("  fix: " + first[3].format(**fields)) for _, _, rest in wanted), t


def test_community_project_runs_without_the_enterprise_checkouts(healthy):
    ws, etc = healthy
    remove_checkout(ws, "enterprise")
    remove_checkout(ws, "industry")
    r = doctor(etc, "--json")
    assert r.rc == 0, r
    assert [(c["status"], c["detail"]) for c in checks(r) if c["name"] == "project"] == [
        ("ok", f"doc-shop: Odoo 17.0 checked out in {ws.repos}/17.0")], r


# --- what the daemon maps -----------------------------------------------------------

def idmap_check(etc, as_user):
    r = etc.run(["doctor", "--json"], as_user=as_user)
    found = [c for c in checks(r) if c["name"] == "idmap"]
    assert len(found) == 1, r
    return found[0]


def test_idmap_is_what_the_daemon_maps(healthy):
    """As root the subuid ranges do not hold id 0, yet the daemon maps it: its
    own report of a running container is what counts."""
    ws, etc = healthy
    assert idmap_check(etc, as_user=False) == {
        "name": "idmap", "status": "ok", "detail": "id 0 is the daemon's own: it maps it without a range",
        "fix": ""}

    # A container made by root's zun: the daemon reports host 0 as 1001 in it.
    p = ws.projects / PROJECT
    r = etc.run(["instance", "create"], cwd=p)
    assert r.rc == 0, r
    ws.instances.append(PROJECT)
    start_and_wait_ipv4(PROJECT)
    assert idmap_check(etc, as_user=False) == {
        "name": "idmap", "status": "ok", "detail": f"the daemon maps id 0 onto 1001 in {PROJECT}", "fix": ""}

    # The test account's ranges are in place, but that container is not
    # mapped for it: the daemon's report wins over the files.
    assert idmap_check(etc, as_user=True) == {
        "name": "idmap", "status": "fail",
        "detail": f"the daemon does not map id {TEST_UID} in {PROJECT}: files there are not yours",
        "fix": f"cd {ws.projects}/{PROJECT} && zun instance destroy && zun instance create"}


# --- as the report is made --------------------------------------------------------------

STEPS = ("the daemon", "the projects", "the ID map", "the network", "the images", "the checkouts", "SSH",
         "/etc/hosts", "the database server", "disk space")


def screen_lines(raw):
    """The lines a terminal shows: what follows the last clearing of each line."""
    shown = []
    for line in raw.replace("\r\n", "\n").split("\n"):
        line = line.rsplit("\r\x1b[K", 1)[-1]
        if line.strip():
            shown.append(plain(line))
    return shown


def test_on_a_terminal_a_live_line_names_the_check_under_way(healthy):
    ws, etc = healthy
    child = etc.spawn(["doctor"])
    child.expect(pexpect.EOF, timeout=120)
    child.close()
    raw = child.before
    assert child.exitstatus == 0, raw
    # Each step is named while it runs, in order, and its lines follow it.
    at = [raw.index(f"checking {step}...") for step in STEPS]
    assert at == sorted(at), raw
    assert raw.index("daemon", at[0] + 30) < at[1], raw
    assert at[-2] < raw.index("PostgreSQL accepting connections") < at[-1], raw
    # What stays on the screen is the report alone, every line whole.
    shown = screen_lines(raw)
    assert [LINE.match(line).group(2) for line in shown] == [
        "daemon", "idmap", "network", "image", "image", "project", "ssh-key", "sshconfig", "hosts",
        "database", "database-cpu", "disk", "disk"], shown


# --- the fix it suggests -----------------------------------------------------------------

def test_hosts_written_for_a_stopped_server_is_current(healthy):
    """`sudo zun hosts`, the fix of a stale block, lists a stopped server
    commented out, and doctor takes that as current."""
    ws, etc = healthy
    incus("stop", SHARED_HOST)
    try:
        r = etc.run(["hosts"], sudo_user=TEST_USER)
        assert r.rc == 0, r
        block = etc.hosts.read_text().splitlines()
        assert block[block.index("#ZUNBEGIN") + 1:block.index("#ZUNEND")] == [f"# {SHARED_HOST}.local (stopped)"]
        hosts = [c for c in checks(doctor(etc, "--json")) if c["name"] == "hosts"]
        assert hosts == [{"name": "hosts", "status": "ok",
                          "detail": "the zun block of /etc/hosts matches 1 container", "fix": ""}], hosts
    finally:
        ensure_running(SHARED_HOST)
