"""The remote copies of project backups: push, list --remote, fetch and
delete --remote against s3rver, a local S3-compatible server on loopback."""

import json
import os
import re
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

S3RVER = os.environ.get("ZUN_S3RVER") or str(
    Path(os.environ.get("ZUN_TEST_CACHE", "/var/cache/zun-e2e")) / "npm/s3rver-3.7.1/node_modules/.bin/s3rver")
BUCKET = "backups"


@pytest.fixture(scope="module")
def s3rver():
    if not os.access(S3RVER, os.X_OK):
        pytest.skip(f"s3rver is not installed at {S3RVER} (scripts/install-s3rver.sh installs it)")
    data = tempfile.mkdtemp(prefix="zun-s3rver-")
    # Its listing tokens are DES-encrypted, which OpenSSL 3 offers only through its legacy provider.
    env = dict(os.environ, NODE_OPTIONS="--openssl-legacy-provider")
    proc = subprocess.Popen([S3RVER, "-d", data, "-a", "127.0.0.1", "-p", "0", "-s", "--configure-bucket", BUCKET],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    port = None
    for line in proc.stdout:
        if (found := re.search(r"listening on 127\.0\.0\.1:(\d+)", line)):
            port = found.group(1)
            break
    assert port, "s3rver did not start"
    yield f"http://127.0.0.1:{port}"
    proc.terminate()
    proc.wait(timeout=30)
    shutil.rmtree(data, ignore_errors=True)


def use_store(ws, endpoint, secret_key="S3RVER", access_key="S3RVER"):
    cfg = ws.home / ".config" / "zun" / "zun.yaml"
    text = cfg.read_text()
    text = re.sub(r"backup:\n(    .*\n)+", f"backup:\n    type: s3\n    endpoint: {endpoint}\n"
                  f"    access_key: {access_key}\n    secret_key: {secret_key}\n    bucket: {BUCKET}\n", text)
    cfg.write_text(text)


def put_backup(project, name, content):
    backups = project / ".zun" / "backups"
    backups.mkdir(parents=True, exist_ok=True)
    (backups / f"{name}.zip").write_bytes(content)


def test_push_list_fetch_delete(ws, project, s3rver):
    use_store(ws, s3rver)
    content = os.urandom(300_000)
    put_backup(project, "before-upgrade", content)

    pushed = ws.run("project", "backup", "push", "before-upgrade", cwd=project)
    assert pushed.returncode == 0, pushed.err
    assert "backup before-upgrade uploaded" in pushed.err

    listed = ws.run("project", "backup", "list", "--remote", "--json", cwd=project)
    assert listed.returncode == 0, listed.err
    rows = json.loads(listed.stdout)
    assert [(r["name"], r["size"]) for r in rows] == [("before-upgrade", len(content))]

    (project / ".zun/backups/before-upgrade.zip").unlink()
    fetched = ws.run("project", "backup", "fetch", "before-upgrade", cwd=project)
    assert fetched.returncode == 0, fetched.err
    assert (project / ".zun/backups/before-upgrade.zip").read_bytes() == content

    again = ws.run("project", "backup", "fetch", "before-upgrade", cwd=project)
    assert again.returncode == 1
    assert "is here already" in again.err

    deleted = ws.run("project", "backup", "delete", "--remote", "before-upgrade", cwd=project)
    assert deleted.returncode == 0, deleted.err
    assert (project / ".zun/backups/before-upgrade.zip").exists(), "the local copy stays"
    listed = ws.run("project", "backup", "list", "--remote", "--json", cwd=project)
    assert json.loads(listed.stdout) == []

    (project / ".zun/backups/before-upgrade.zip").unlink()
    missing = ws.run("project", "backup", "fetch", "before-upgrade", cwd=project)
    assert missing.returncode == 1
    assert 'no remote backup "before-upgrade"' in missing.err
    assert not list((project / ".zun/backups").iterdir()), "nothing is left of a failed fetch"


@pytest.mark.parametrize("args, message", [
    (("push", "nothing-here"), "no backup nothing-here in .zun/backups"),
    (("push", "../escape"), "invalid backup name"),
    (("fetch", "../escape"), "invalid backup name"),
])
def test_bad_names_are_refused_before_any_request(ws, project, s3rver, args, message):
    use_store(ws, s3rver)
    result = ws.run("project", "backup", *args, cwd=project)
    assert result.returncode == 1
    assert message in result.err


def test_unknown_key_is_a_clear_error_without_the_secret(ws, project, s3rver):
    use_store(ws, s3rver, access_key="NOT-A-KEY", secret_key="very-secret-value")
    put_backup(project, "b1", b"zip")
    for args in (("push", "b1"), ("list", "--remote")):
        result = ws.run("project", "backup", *args, cwd=project)
        assert result.returncode == 1, args
        assert "InvalidAccessKeyId" in result.err, result.err
        assert "very-secret-value" not in result.err + result.stdout


def test_without_a_store_the_remote_commands_say_what_to_set(ws, project):
    cfg = ws.home / ".config" / "zun" / "zun.yaml"
    cfg.write_text(re.sub(r"backup:\n(    .*\n)+", "", cfg.read_text()))
    for args in (("push", "b1"), ("fetch", "b1"), ("list", "--remote"), ("delete", "--remote", "b1")):
        result = ws.run("project", "backup", *args, cwd=project)
        assert result.returncode == 1, args
        assert "no remote backup store: set backup.type (b2 or s3)" in result.err, result.err
