"""What an attacker or a careless user may try on the host-side commands:
planted links, odd files where configuration is expected, option-like
settings, control characters in names, and kills in the middle of a write."""

import os
import random
import signal
import stat
import subprocess
import time

import pytest

from conftest import BIN

EDITOR_FILES = {
    "ruff": ".ruff.toml",
    "caddy": "conf/Caddyfile",
    "alloy": "conf/config.alloy",
    "vscode": ".vscode/launch.json",
    "zed": ".zed/settings.json",
}


def temporaries(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if ".tmp-" in p.name or ".zun-tmp-" in p.name)


# --- option injection ---------------------------------------------------------

@pytest.mark.parametrize("base", ["--upload-pack=touch {marker}", "-c core.sshCommand=touch {marker}",
                                  "relative/odoo"])
def test_clone_base_that_is_no_address_is_refused(ws, base):
    marker = ws.root / "pwned"
    value = base.format(marker=marker)
    result = ws.run("repo", "clone", "--version", "17.0", "--yes", env={"ZUN_GIT_BASE_URL": value})
    assert result.returncode == 1
    assert result.err.splitlines()[-1].startswith("clone base "), result.err
    assert not marker.exists()
    assert list(ws.repo.iterdir()) == []


# --- planted links ------------------------------------------------------------

@pytest.mark.parametrize("command", sorted(EDITOR_FILES))
def test_planted_link_is_replaced_not_written_through(ws, project, command):
    victim = ws.home / ".bashrc"
    victim.write_text("# mine\n")
    target = project / EDITOR_FILES[command]
    target.parent.mkdir(exist_ok=True)
    target.unlink(missing_ok=True)
    os.symlink(victim, target)
    result = ws.run("config", command, cwd=project)
    assert result.returncode == 0, result.stderr
    assert victim.read_text() == "# mine\n"
    assert not target.is_symlink()
    assert target.stat().st_size > 0


@pytest.mark.parametrize("command,linked", [("vscode", ".vscode"), ("zed", ".zed")])
def test_linked_directory_outside_the_project_is_refused(ws, project, command, linked):
    outside = ws.root / "outside"
    outside.mkdir()
    os.symlink(outside, project / linked)
    result = ws.run("config", command, cwd=project)
    assert result.returncode == 1
    assert f"{project / linked} is a symbolic link" in result.err
    assert list(outside.iterdir()) == []


def test_linked_conf_directory_is_refused(ws, project):
    outside = ws.root / "etc"
    (project / "conf").rename(outside)
    os.symlink(outside, project / "conf")
    before = {p.name: p.read_bytes() for p in outside.iterdir()}
    for command in ("caddy", "alloy"):
        result = ws.run("config", command, cwd=project)
        assert result.returncode == 1, command
        assert "is a symbolic link" in result.err
    assert {p.name: p.read_bytes() for p in outside.iterdir()} == before


# --- secrets ------------------------------------------------------------------

def test_odoo_conf_is_private_and_no_temporaries_remain(ws, project):
    conf = project / "conf" / "odoo.conf"
    assert stat.S_IMODE(conf.stat().st_mode) == 0o600
    assert "pa&ss" in conf.read_text()
    assert temporaries(ws.project) == []


def test_password_in_the_incus_url_is_masked(ws):
    path = ws.home / ".config/zun/zun.yaml"
    path.write_text(path.read_text().replace("url: http://localhost", "url: http://admin:hunter2@localhost:8443"))
    result = ws.run("config", "show")
    assert result.returncode == 0, result.stderr
    assert "hunter2" not in result.stdout + result.stderr
    assert "http://admin:xxxxx@localhost:8443" in result.stdout


# --- half-done work -----------------------------------------------------------

@pytest.mark.parametrize("flags,env,message", [
    (["--dir", "bad name"], {}, 'invalid site name "bad name.local"'),
    (["--dir", "shop2"], {"ZUN_ODOO_MASTER_PASSWORD": "a\nb"}, "value of admin_passwd contains a line break"),
])
def test_answers_are_checked_before_anything_is_created(ws, flags, env, message):
    (ws.repo / "17.0").mkdir()
    result = ws.run("project", "init", "--name", "n", "--edition", "community", "--version", "17.0", "--yes",
                    *flags, env=env)
    assert result.returncode == 1
    assert message in result.err
    assert "creating project directory" not in result.err
    assert list(ws.project.iterdir()) == []


# --- reads without bounds -------------------------------------------------------

@pytest.mark.parametrize("kind,message", [
    ("fifo", "not a regular file"),
    ("zero", "not a regular file"),
    ("huge", "larger than 1048576 bytes"),
    ("nul", "NUL character"),
])
def test_odd_configuration_files_fail_fast(ws, kind, message):
    path = ws.home / ".config/zun/zun.yaml"
    text = path.read_text()
    path.unlink()
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "zero":
        os.symlink("/dev/zero", path)
    elif kind == "huge":
        path.write_text(text + "#" * (1024 * 1024) + "\n")
    else:
        path.write_text(text.replace("domain: local", "domain: lo\0cal"))
    for args in (["switch", "shop"], ["__complete", "switch", ""]):
        started = time.monotonic()
        result = ws.run(*args)
        assert time.monotonic() - started < 10
        assert message in result.stdout + result.stderr, args


def test_project_file_that_is_a_fifo_fails_fast(ws, project):
    zuns = project / "conf" / "zuns.yaml"
    zuns.unlink()
    os.mkfifo(zuns)
    result = ws.run("config", "caddy", cwd=project)
    assert result.returncode == 1
    assert "not a regular file" in result.err


# --- control characters ---------------------------------------------------------

def test_control_characters_in_names_are_escaped(ws):
    (ws.repo / "17.0").mkdir()
    result = ws.run("project", "init", "--name", "evil\x1b]0;owned\x07", "--dir", "shop3", "--edition",
                    "community", "--version", "17.0", "--yes")
    assert result.returncode == 0, result.stderr
    assert "\x1b]0;" not in result.stderr
    assert "project evil\\x1b]0;owned\\a in shop3 init complete" in result.err


# --- kills in the middle --------------------------------------------------------

def test_kill_loop_leaves_no_torn_files_leftovers_or_half_built_projects(ws, project):
    """Runs rewrites and project inits, killing each after a random delay
    with SIGKILL or SIGTERM; every file is then either whole or absent, no
    temporary survives the next run of the same command, and every project
    directory is complete."""
    for command in EDITOR_FILES:
        assert ws.run("config", command, cwd=project).returncode == 0
    whole = {name: (project / name).read_bytes() for name in EDITOR_FILES.values()}
    whole["conf/odoo.conf"] = (project / "conf/odoo.conf").read_bytes()
    rng = random.Random(20261216)
    env = {**ws.env, "PWD": str(project)}
    tries = 160
    torn = 0
    for i in range(tries):
        if i % 4 == 3:
            args = ["project", "init", "--name", "n", "--dir", f"p{i}", "--edition", "community",
                    "--version", "17.0", "--yes"]
            cwd = ws.root
        else:
            args = ["config", rng.choice(sorted(EDITOR_FILES))]
            cwd = project
        proc = subprocess.Popen([BIN, *args], cwd=cwd, env={**env, "PWD": str(cwd)}, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, 0.02))
        proc.send_signal(rng.choice([signal.SIGKILL, signal.SIGTERM]))
        proc.wait(timeout=30)
        torn += sum(1 for name, data in whole.items()
                    if (project / name).exists() and (project / name).read_bytes() != data)
    # The next run of each command clears what the killed ones left.
    for command in EDITOR_FILES:
        assert ws.run("config", command, cwd=project).returncode == 0
    assert ws.run("project", "init", "--name", "n", "--dir", "last", "--edition", "community",
                  "--version", "17.0", "--yes").returncode == 0
    half_built = [p.name for p in ws.project.iterdir()
                  if not all((p / "conf" / f).is_file() for f in ("odoo.conf", "zuns.yaml", "Caddyfile",
                                                                  "config.alloy"))]
    print(f"kill loop: {tries} tries, {torn} torn, {len(temporaries(ws.project))} leftovers, "
          f"{len(half_built)} half-built")
    assert torn == 0
    assert temporaries(ws.project) == []
    assert half_built == []
