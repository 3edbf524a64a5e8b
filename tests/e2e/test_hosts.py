"""`zun hosts` against the real daemon, run as root in a private mount
namespace with its own /etc (private_etc.py), SUDO_USER naming the test
account whose projects are listed."""

import random
import re
import signal
import time
from pathlib import Path

import pytest

from conftest import STATE, TEST_USER, incus, incus_query, instance_exists, start_and_wait_ipv4, tiny_image
from private_etc import Etc

RUNNING = "hosts-acme"   # a project container with an address
STOPPED = "hosts-shop"   # a project container without one
FOREIGN = "hosts-other"  # not a project of the user
DB = "hosts-db"          # the database server of this test's zun.yaml
PROJECTS = (RUNNING, STOPPED, "hosts-noinstance")


@pytest.fixture(scope="module")
def instances():
    root = STATE / "hosts-image"
    root.mkdir(parents=True, exist_ok=True)
    if incus("image", "alias", "list", "zun-tiny", "-f", "csv", check=False).strip() == "":
        incus("image", "import", str(tiny_image(root)), "--alias", "zun-tiny")
    incus("init", "odoo-jammy", RUNNING)
    for name in (STOPPED, FOREIGN, DB):
        incus("init", "zun-tiny", name)
    ip = start_and_wait_ipv4(RUNNING)
    yield ip
    for name in (RUNNING, STOPPED, FOREIGN, DB):
        if instance_exists(name):
            incus("delete", "--force", name, check=False)


def listed_order():
    return [url.rsplit("/", 1)[-1] for url in incus_query("/1.0/instances")]


def hosts(etc, args=(), sudo_user=TEST_USER):
    return etc.run(["hosts", *args], sudo_user=sudo_user)


def entry(address, name):
    return f"{address:<16.16} {name}"


def set_database_host(ws, host):
    path = ws.config / "zun" / "zun.yaml"
    path.write_text(re.sub(r"(?m)^    host: .*$", f"    host: {host}", path.read_text(), count=1))


@pytest.fixture
def user(ws, instances):
    set_database_host(ws, DB)
    for name in PROJECTS:
        ws.make_project(name, checkout=False)
    ws.instances.clear()  # the module owns the instances
    return ws


def entries(ip, domain="local"):
    """The block's lines: a stopped container's commented out, so that no
    name is written without an address."""
    lines = []
    for name in listed_order():
        if name == RUNNING:
            lines.append(entry(ip, f"{name}.{domain}"))
        elif name == STOPPED:
            lines.append(f"# {name}.{domain} (stopped)")
    lines.append(f"# {DB}.{domain} (stopped)")
    return lines


def block(ip, domain="local"):
    return ["#ZUNBEGIN", *entries(ip, domain), "#ZUNEND"]


def text(lines, ending="\n"):
    return "".join(line + ending for line in lines).encode()


MACHINE_HOSTS = Path("/etc/hosts").read_bytes()


@pytest.fixture(autouse=True)
def machine_hosts_untouched():
    yield
    assert Path("/etc/hosts").read_bytes() == MACHINE_HOSTS


@pytest.mark.parametrize("bind", [False, True], ids=["rename", "bind-mount"])
def test_block_appended_then_second_run_identical(user, instances, bind):
    etc = Etc(user, b"127.0.0.1 localhost\n::1 localhost", bind=bind)
    etc.hosts.chmod(0o640)
    r = hosts(etc)
    assert r.rc == 0, r
    # What was written, and where, on standard error; nothing on standard output.
    assert r.out == "", r
    assert r.err_lines == ["wrote the zun block of /etc/hosts:", *entries(instances)], r
    first = etc.hosts.read_bytes()
    assert first == text(["127.0.0.1 localhost", "::1 localhost", *block(instances)])
    assert (etc.hosts.stat().st_mode & 0o7777) == 0o640
    r = hosts(etc)
    assert r.rc == 0, r
    assert r.err_lines == ["the zun block is up to date in /etc/hosts:", *entries(instances)], r
    assert etc.hosts.read_bytes() == first
    assert not etc.backup.exists()
    assert sorted(p.name for p in etc.upper.iterdir() if p.name.startswith((".hosts", "hosts"))) == \
        ([] if bind else ["hosts"])


def test_lines_outside_first_block_kept_crlf_and_marker_with_blanks(user, instances):
    # CRLF lines stay CRLF, and so does the block written in place of a CRLF one.
    original = (b"127.0.0.1 localhost\r\n#ZUNBEGIN  \r\n#ZUNBEGIN\r\nold line\r\n#ZUNEND\r\n"
                b"after\r\n#ZUNBEGIN\r\nsecond block\r\n#ZUNEND")
    etc = Etc(user, original)
    r = hosts(etc)
    assert r.rc == 0, r
    assert etc.hosts.read_bytes() == text(
        ["127.0.0.1 localhost", "#ZUNBEGIN  ", *block(instances), "after", "#ZUNBEGIN", "second block"],
        "\r\n") + b"#ZUNEND\n"


def set_system_domain(ws, domain):
    path = ws.config / "zun" / "zun.yaml"
    path.write_text(re.sub(r"(?m)^    domain: .*$", f"    domain: {domain}", path.read_text(), count=1))


# The projects and the database server get one domain: --domain when given,
# else zun.yaml's system.domain.
@pytest.mark.parametrize("args,conf_domain,domain", [
    (["--domain", "dev"], "local", "dev"), (["-d", ""], "local", "local"), ([], "local", "local"),
    ([], "test", "test"), (["-d", "dev"], "test", "dev")])
def test_one_domain_for_projects_and_database_server(user, instances, args, conf_domain, domain):
    set_system_domain(user, conf_domain)
    etc = Etc(user, b"")
    r = hosts(etc, args)
    assert r.rc == 0, r
    assert etc.hosts.read_bytes() == text(block(instances, domain))


@pytest.mark.parametrize("content,sudo_user,line", [
    (b"a\n", None, "not allowed: this requires root access"),
    (b"a\n", "", "not allowed: this requires root access"),
    (b"#ZUNEND\n#ZUNBEGIN\n", TEST_USER, "host file out of order, edit /etc/hosts manually"),
    (b"#ZUNBEGIN\nx\n", TEST_USER, "host file out of order, edit /etc/hosts manually"),
    (b"x\n#ZUNEND\n", TEST_USER, "host file markers incomplete, edit /etc/hosts manually"),
    (b"a\n" + b"x" * 65537 + b"\n", TEST_USER,
     "hosts file read failed: line 2 is longer than 65536 bytes"),
], ids=["no-sudo-user", "empty-sudo-user", "end-before-begin", "begin-alone", "end-alone",
        "long-line"])
def test_refusals_exit_non_zero_and_leave_file(user, instances, content, sudo_user, line):
    etc = Etc(user, content)
    r = hosts(etc, sudo_user=sudo_user)
    assert r.rc == 1, r
    assert r.err_lines == [line], r
    assert r.out == "", r
    assert etc.hosts.read_bytes() == content


def test_missing_database_server_leaves_file(user, instances):
    set_database_host(user, "hosts-nodb")
    etc = Etc(user, b"a\n")
    r = hosts(etc)
    assert r.rc == 1, r
    assert len(r.err_lines) == 1 and r.err_lines[0].startswith("instance hosts-nodb not found: "), r
    assert etc.hosts.read_bytes() == b"a\n"


def test_daemon_list_failure_leaves_file(user, instances):
    user.write_zun_yaml(socket=user.root / "no-daemon.socket")
    set_database_host(user, DB)
    etc = Etc(user, b"a\n")
    r = hosts(etc)
    assert r.rc == 1, r
    assert r.err_lines[-1].startswith("instances list failed: "), r
    assert etc.hosts.read_bytes() == b"a\n"


@pytest.mark.parametrize("bind", [False, True], ids=["rename", "bind-mount"])
def test_kill_during_rewrites_never_leaves_a_partial_file(user, instances, bind, capsys):
    base = [f"10.0.{i // 250}.{i % 250} host{i}.example host{i}" for i in range(3000)]
    original = text(base)
    etc = Etc(user, original, bind=bind)
    wanted = {name: text([*base, *block(instances, name)]) for name in ("alpha", "beta")}
    # How long one undisturbed run takes sets the range of kill moments.
    r = hosts(etc, ["--domain", "alpha"])
    assert r.rc == 0, r
    span = max(r.seconds, 0.05)
    valid = {original, *wanted.values()}
    rng = random.Random(7)
    tries = killed = restored = 0
    for i in range(60):
        name = ("alpha", "beta")[i % 2]
        proc = etc.start(["hosts", "--domain", name], sudo_user=TEST_USER)
        time.sleep(rng.uniform(0, span))
        proc.send_signal(signal.SIGKILL)
        rc = proc.wait()
        tries += 1
        killed += rc == -signal.SIGKILL
        content = etc.hosts.read_bytes()
        if etc.backup.exists():
            restored += 1
            assert etc.backup.read_bytes() in valid
        else:
            assert content in valid, f"try {tries}: a file that is neither old nor new"
    # The next undisturbed run puts everything right.
    r = hosts(etc, ["--domain", "beta"])
    assert r.rc == 0, r
    assert etc.hosts.read_bytes() == wanted["beta"]
    assert not etc.backup.exists()
    with capsys.disabled():
        print(f"\n[hosts kill -9 {'bind-mount' if bind else 'rename'}] tries={tries} "
              f"killed-mid-run={killed} backups-left={restored} truncated=0")


def test_under_sudo_everything_comes_from_the_sudo_users_configuration(user, instances):
    """Root's own environment (HOME=/root as sudo sets it) names a zun.yaml with
    another daemon, database server and domain: none of it is used, and
    nothing is created for root."""
    root_home = user.root / "root-home"
    (root_home / ".config" / "zun").mkdir(parents=True)
    (root_home / ".config" / "zun" / "zun.yaml").write_text(
        "database:\n    host: root-db\nincus:\n    socket: /nonexistent/unix.socket\n    type: unix\n"
        "system:\n    domain: rootdomain\n")
    before = sorted(str(p.relative_to(root_home)) for p in root_home.rglob("*"))
    empty_home = user.root / "empty-home"
    empty_home.mkdir()
    for home in (root_home, empty_home):
        etc = Etc(user, b"127.0.0.1 localhost\n", name=f"etc-{home.name}")
        r = etc.run(["hosts"], sudo_user=TEST_USER,
                    env={"HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config")})
        assert r.rc == 0, r
        assert etc.hosts.read_bytes() == text(["127.0.0.1 localhost", *block(instances)]), r
    assert sorted(str(p.relative_to(root_home)) for p in root_home.rglob("*")) == before
    assert list(empty_home.iterdir()) == []


def test_unreadable_user_configuration_leaves_file(user, instances):
    etc = Etc(user, b"a\n#ZUNBEGIN\nkept\n#ZUNEND\n")
    passwd = etc.upper / "passwd"
    passwd.write_text(passwd.read_text().replace(f":{user.home}:", ":/nonexistent:"))
    r = hosts(etc)
    assert r.rc == 1, r
    assert len(r.err_lines) == 1 and r.err_lines[0].startswith("load zun config failed: "), r
    assert etc.hosts.read_bytes() == b"a\n#ZUNBEGIN\nkept\n#ZUNEND\n"
