"""Fixtures of the host-side end-to-end tests.

Every test gets its own workspace: HOME and XDG_CONFIG_HOME with a zun.yaml
written here, a projects directory, a repositories directory and a directory
of bare Git repositories that stands in for the Odoo organisation's server
(ZUN_GIT_BASE_URL points at it).
"""

import dataclasses
import os
import re
import subprocess
from pathlib import Path

import pexpect
import pytest

BIN = os.environ.get("ZUN_HOST_E2E_BIN", "")
EXPECTED = Path(__file__).parent / "expected"

ANSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b[()][A-Z0-9]|\r")

# Keys of the inline forms.
ENTER = "\r"
DOWN = "\x1b[B"
CTRL_C = "\x03"

ZUN_YAML = """\
database:
    host: db
    port: 5432
    username: odoo
    password: pa&ss
    pg_password: quirtzel
    version: 18
    image: pgdg-trixie
dirs:
    repo: {repo}
    project: {project}
backup:
    type: s3
    endpoint: https://s3.example.test
    access_key: AKIA123
    secret_key: sekret
    bucket: odoo-backups
incus:
    socket: /nonexistent/unix.socket
    type: unix
    url: http://localhost
    limit_cpu_allowance: 25
    limit_memory: 2GiB
system:
    domain: {domain}
    ssh_key: id_rsa
"""


def plain(text):
    return ANSI.sub("", text)


def pytest_configure(config):
    if not BIN:
        raise pytest.UsageError("run the tests through tests/host_e2e/run.sh <zun-binary>")


def git(*args, cwd=None):
    env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid",
               GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.invalid",
               GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
    proc = subprocess.run(["git", *args], cwd=cwd, env=env, capture_output=True, text=True)
    assert proc.returncode == 0, f"git {args}: {proc.stderr}"
    return proc.stdout.strip()


@dataclasses.dataclass
class Result:
    returncode: int
    stdout: str
    stderr: str

    @property
    def err(self):
        return plain(self.stderr)


@dataclasses.dataclass
class Workspace:
    root: Path
    home: Path
    repo: Path
    project: Path
    origin: Path
    domain: str = "local"

    @property
    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ZUN_", "GIT_"))}
        env.update(HOME=str(self.home), XDG_CONFIG_HOME=str(self.home / ".config"),
                   ZUN_GIT_BASE_URL=f"file://{self.origin}", TERM="xterm-256color",
                   LANG="C.UTF-8", GIT_CONFIG_NOSYSTEM="1", NO_COLOR="1")
        return env

    def write_config(self, domain="local"):
        self.domain = domain
        cfg = self.home / ".config" / "zun"
        cfg.mkdir(parents=True, exist_ok=True)
        (cfg / "zun.yaml").write_text(
            ZUN_YAML.format(repo=self.repo, project=self.project, domain=domain))

    def run(self, *args, cwd=None, env=None):
        """Runs zun without a terminal (standard input is /dev/null)."""
        cwd = cwd or self.root
        env = {**self.env, "PWD": str(cwd), **(env or {})}
        proc = subprocess.run([BIN, *args], cwd=cwd, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        return Result(proc.returncode, proc.stdout, proc.stderr)

    def spawn(self, *args, cwd=None):
        """Runs zun on a pseudo-terminal for its forms."""
        cwd = cwd or self.root
        env = dict(self.env, PWD=str(cwd))
        env.pop("NO_COLOR")
        return pexpect.spawn(BIN, list(args), cwd=str(cwd), env=env,
                             encoding="utf-8", timeout=20, dimensions=(40, 120))

    # --- stand-ins for the Odoo repositories ----------------------------------

    def make_origin(self, branches):
        """Bare repositories under origin/, one per name in `branches`
        (a mapping repository -> list of branch names), each branch with one
        commit whose README names the repository."""
        for repo, names in branches.items():
            work = self.root / "work" / repo
            work.mkdir(parents=True)
            git("init", "-q", "-b", "main", str(work))
            (work / "README").write_text(f"{repo}\n")
            git("add", "README", cwd=work)
            git("commit", "-q", "-m", "start", cwd=work)
            for name in names:
                git("branch", name, cwd=work)
            git("clone", "-q", "--bare", str(work), str(self.origin / repo))

    def push_commit(self, repo, branch, text):
        """A new commit on `branch` of the bare repository `repo`."""
        work = self.root / "push" / repo
        if not work.exists():
            git("clone", "-q", str(self.origin / repo), str(work))
        git("checkout", "-q", branch, cwd=work)
        (work / "CHANGES").write_text(text)
        git("add", "CHANGES", cwd=work)
        git("commit", "-q", "-m", text, cwd=work)
        git("push", "-q", "origin", branch, cwd=work)
        return git("rev-parse", "HEAD", cwd=work)

    def checkout_dirs(self, code):
        return sorted(p.name for p in (self.repo / code).iterdir())


@pytest.fixture
def ws(tmp_path):
    root = tmp_path
    workspace = Workspace(root=root, home=root / "home", repo=root / "repos",
                          project=root / "projects", origin=root / "origin")
    for path in (workspace.home, workspace.repo, workspace.project, workspace.origin):
        path.mkdir()
    workspace.write_config()
    return workspace


def init_project(ws, edition="community"):
    """Project shop of version 17.0 made by project init, with only the odoo
    checkout of 17.0 present."""
    (ws.repo / "17.0" / "odoo").mkdir(parents=True)
    result = ws.run("project", "init", "--name", "Shop", "--dir", "shop", "--edition", edition,
                    "--version", "17.0", "--yes")
    assert result.returncode == 0, result.stderr
    return ws.project / "shop"


@pytest.fixture
def project(ws):
    """The directory of a community project made by init_project."""
    return init_project(ws)
