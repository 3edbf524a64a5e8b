"""The Debian package, installed on a clean Debian bookworm container.

The container is the suite's debootstrap base on the private daemon. Its only
way out is the suite's apt proxy on the bridge's gateway, which forwards to the
machine's own Debian archive. The package
comes from scripts/package.sh, named by ZUN_E2E_DEB (scripts/check.sh sets it).
"""

import ipaddress
import json
import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import LIB, STATE, incus, start_and_wait_ipv4

DEB = os.environ.get("ZUN_E2E_DEB", "")
NAME = "zun-package"
# The suite's Debian bookworm base (lib/base-image.sh), on the daemon.
BASE = "e2e-base"
# The developer's account in the container.
USER = 1001
APT_TIMEOUT = 900

pytestmark = pytest.mark.skipif(not DEB, reason="no package: set ZUN_E2E_DEB to a zun_*.deb")

# Paths whose contents change with any apt run or boot, not with what a
# package installs; user homes hold what zun writes for its user.
VOLATILE = ["/proc", "/sys", "/dev", "/run", "/tmp", "/var/tmp", "/var/cache", "/var/log",
            "/var/lib/apt", "/var/lib/dpkg", "/var/lib/systemd", "/home", "/root"]


def deb_field(field):
    return subprocess.run(["dpkg-deb", "-f", DEB, field], check=True, capture_output=True,
                          text=True).stdout.strip()


def from_checkout():
    return subprocess.run(["git", "-C", str(Path(__file__).parent), "rev-parse", "HEAD"],
                          capture_output=True).returncode == 0


def run_in(script, user=None, check=True, timeout=APT_TIMEOUT):
    """Runs a shell script in the container: (exit status, stdout, stderr)."""
    args = ["incus", "exec", NAME, "--env", "DEBIAN_FRONTEND=noninteractive", "--env", "LANG=C.UTF-8"]
    if user is not None:
        args += ["--user", str(user), "--group", str(user), "--cwd", "/home/dev",
                 "--env", "HOME=/home/dev", "--env", "USER=dev"]
    proc = subprocess.run([*args, "--", "sh", "-c", script], env={**os.environ, "INCUS_DIR": str(STATE / "incus")},
                          capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)
    if check and proc.returncode != 0:
        raise AssertionError(f"{script!r} failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc.returncode, proc.stdout, proc.stderr


def file_list():
    prune = " -o ".join(f"-path {p}" for p in VOLATILE)
    _, out, _ = run_in(f"find / -xdev \\( {prune} \\) -prune -o -print | LC_ALL=C sort")
    return set(out.splitlines())


def gateway():
    return str(ipaddress.ip_interface(os.environ.get("ZUN_E2E_CIDR", "10.187.43.1/24")).ip)



@pytest.fixture(scope="module")
def apt_proxy():
    """The suite's apt proxy (lib/apt-proxy.sh) on the bridge's gateway. Yields its URL."""
    proxy_dir = STATE / "apt-proxy"
    url = subprocess.run([str(LIB / "apt-proxy.sh"), "start", str(proxy_dir), gateway()], check=True,
                         capture_output=True, text=True, stdin=subprocess.DEVNULL).stdout.strip()
    try:
        yield url.rstrip("/") + "/"
    finally:
        subprocess.run([str(LIB / "apt-proxy.sh"), "stop", str(proxy_dir)], check=False,
                       stdin=subprocess.DEVNULL)


@pytest.fixture(scope="module")
def clean_system(apt_proxy):
    """A fresh container of the suite's Debian bookworm base (debootstrap,
    systemd, DHCP and nothing else) that reaches packages only through the
    proxy, with what a developer's machine has besides: an account, man and
    bash completion. Yields its file list before zun is installed."""
    incus("delete", "--force", NAME, check=False)
    try:
        incus("launch", BASE, NAME)
        start_and_wait_ipv4(NAME)
        run_in(f"printf '%s\\n' 'Acquire::http::Proxy \"{apt_proxy}\";' "
               "'Acquire::Check-Valid-Until \"false\";' >/etc/apt/apt.conf.d/01proxy")
        run_in("apt-get update -q && apt-get install -y -q --no-install-recommends man-db bash-completion")
        run_in(f"useradd --uid {USER} --user-group --create-home --shell /bin/bash dev")
        yield file_list()
    finally:
        incus("delete", "--force", NAME, check=False)


@pytest.fixture(scope="module")
def installed(clean_system):
    """zun installed from the package with apt, as a user would."""
    incus("file", "push", DEB, f"{NAME}/tmp/{Path(DEB).name}", "--mode", "0644")
    run_in(f"apt-get install -y -q --no-install-recommends /tmp/{Path(DEB).name}")
    _, out, _ = run_in("dpkg-query -L zun")
    files = [line for line in out.splitlines() if line.startswith("/")]
    return clean_system, files


def zun(*args, check=False):
    quoted = " ".join(f"'{a}'" for a in args)
    return run_in(f"zun {quoted}", user=USER, check=check, timeout=120)


def test_the_package_lays_out_zun_where_the_system_looks(installed):
    _, files = installed
    assert "/usr/bin/zun" in files
    multiarch = subprocess.run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], check=True, capture_output=True,
                               text=True).stdout.strip()
    modules = {Path(f).name for f in files if f.startswith(f"/usr/lib/{multiarch}/zun/")}
    assert {"zun-net.so", "zun-net-plain.so", "zun-download.so", "zun-pq.so", "zun-crypto.so", "zun-s3.so"} <= modules
    for path in ("/usr/share/bash-completion/completions/zun", "/usr/share/zsh/vendor-completions/_zun",
                 "/usr/share/fish/vendor_completions.d/zun.fish", "/usr/share/man/man1/zun.1.gz",
                 "/usr/share/doc/zun/copyright", "/usr/share/doc/zun/changelog.gz"):
        assert path in files


def test_version_and_help_work(installed):
    rc, out, err = zun("version")
    assert rc == 0, err
    # The release of the package, with the commit it was built from when it
    # was built from a checkout (as this tree is, in CI).
    commit = r"\+\d{12}-[0-9a-f]{7}" if from_checkout() else ""
    assert re.fullmatch(rf"zun: {re.escape(deb_field('Version'))}{commit}\n", err), err
    rc, out, err = zun("help")
    assert rc == 0, err
    assert "Odoo Client Administration Tool" in out + err
    for command in ("instance", "project", "doctor", "completion"):
        assert re.search(rf"^\s+{command}\s", out + err, re.M), out + err


def test_doctor_skips_the_daemon_checks_without_a_daemon(installed):
    rc, out, err = zun("doctor", "--json")
    # The failed daemon check sets the exit status; a crash would be a signal
    # or no report.
    assert rc == 1, (rc, err)
    report = {c["name"]: c for c in json.loads(out)}
    assert report["daemon"]["status"] == "fail", report["daemon"]
    # The daemon is missing, not the network module the installed zun opens.
    assert "plugin" not in report["daemon"]["detail"], report["daemon"]
    for name in ("network", "image", "hosts", "database", "disk"):
        assert report[name]["status"] == "skip", report[name]


def test_bash_loads_the_completion_on_its_own(installed):
    # bash-completion loads a command's script from its directory on the first
    # completion of that command: _completion_loader is that first step.
    rc, out, err = run_in("bash -ic '_completion_loader zun; complete -p zun'", user=USER, check=False)
    assert rc == 0, err
    loaded = re.search(r"^complete .*-F (\S+) zun$", out, re.M)
    assert loaded, out
    # The package's function, not bash-completion's fallback (_minimal) for
    # a command without a script.
    _, script, _ = run_in("cat /usr/share/bash-completion/completions/zun")
    assert re.search(rf"^\s*complete .*-F {re.escape(loaded.group(1))} zun\s*$", script, re.M), out


def test_man_opens_the_pages(installed):
    for page in ("zun", "zun-project-backup-take"):
        rc, out, err = run_in(f"MANWIDTH=80 man -P cat {page}", user=USER, check=False)
        assert rc == 0, err
        assert re.search(r"^NAME\s*$", out, re.M) and page in out, out
        assert err.strip() == "", err


def test_purge_leaves_no_file_of_the_package(installed):
    before, files = installed
    zun("version")  # a user's first run writes ~/.config/zun/zun.yaml, which is the user's
    run_in("apt-get purge -y -q zun && apt-get autoremove --purge -y -q")
    after = file_list()
    assert [f for f in files if f in after and f not in before] == []
    # Nor anything else: the libraries it pulled in went with autoremove.
    assert sorted(after - before) == []
    rc, _, _ = run_in("dpkg-query -W zun", check=False)
    assert rc != 0
