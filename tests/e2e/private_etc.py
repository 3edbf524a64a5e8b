"""Runs zun in a private mount namespace with its own /etc.

/etc becomes an overlay over the machine's /etc whose upper directory holds
the test's hosts file and a passwd in which the test account has the
workspace as its home. The machine's own files are never written. With
`bind`, a file is also bind-mounted over /etc/hosts, as in containers, where
rename cannot replace it.
"""

import subprocess
import time
from pathlib import Path

import pexpect

from conftest import BIN, TEST_USER, Result, as_test_user

NAMESPACE_SCRIPT = r"""
set -e
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc
if [ -n "$3" ]; then mount --bind "$3" /etc/hosts; fi
shift 3
exec "$@"
"""


class Etc:
    def __init__(self, ws, hosts_bytes, bind=False, name="etc"):
        self.ws = ws
        self.root = ws.root / name
        self.upper = self.root / "upper"
        self.work = self.root / "work"
        self.bound = self.root / "bound-hosts" if bind else None
        for d in (self.upper, self.work):
            d.mkdir(parents=True, exist_ok=True)
        self.hosts.write_bytes(hosts_bytes)
        self.hosts.chmod(0o644)
        passwd = []
        for line in Path("/etc/passwd").read_text().splitlines():
            fields = line.split(":")
            if fields[0] == TEST_USER:
                fields[5] = str(ws.home)
            passwd.append(":".join(fields))
        (self.upper / "passwd").write_text("\n".join(passwd) + "\n")
        (self.upper / "passwd").chmod(0o644)

    @property
    def hosts(self):
        return self.bound if self.bound else self.upper / "hosts"

    @property
    def backup(self):
        return self.upper / "hosts.zun-backup"

    def argv(self, args, as_user=False):
        zun = [BIN, *args]
        if as_user:
            zun = as_test_user(zun)
        return ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                NAMESPACE_SCRIPT, "sh", str(self.upper), str(self.work), str(self.bound or ""), *zun]

    def env(self, sudo_user=None, extra=None):
        env = self.ws.env()
        if sudo_user is not None:
            env["SUDO_USER"] = sudo_user
        env.update(extra or {})
        return env

    def run(self, args, sudo_user=None, as_user=False, cwd=None, stdin_text=None, env=None):
        began = time.monotonic()
        proc = subprocess.run(self.argv(list(args), as_user), env=self.env(sudo_user, env),
                              capture_output=True, text=True, timeout=120,
                              input=stdin_text if stdin_text is not None else "",
                              cwd=cwd or self.ws.home)
        return Result(proc.returncode, proc.stdout, proc.stderr, time.monotonic() - began)

    def start(self, args, sudo_user=None):
        return subprocess.Popen(self.argv(list(args)), env=self.env(sudo_user),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                stdin=subprocess.DEVNULL, cwd=self.ws.home)

    def spawn(self, args, cwd=None, timeout=60):
        env = self.env()
        env["TERM"] = "xterm-256color"
        argv = self.argv(list(args), as_user=True)
        return pexpect.spawn(argv[0], argv[1:], cwd=str(cwd or self.ws.home), env=env,
                             timeout=timeout, encoding="utf-8", dimensions=(40, 120))
