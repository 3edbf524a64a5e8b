"""The Odoo sources as stores shared between versions: what a second version
fetches and stores, clones that fail half-way or are killed, skipped
repositories, pruning, and checkouts made before the stores existed."""

import os
import random
import re
import signal
import subprocess
import time

import pytest

from conftest import git
from sources_fixture import file_path, make_shared_origin, objects_size

SMALL = ["enterprise", "design-themes", "industry"]
FILES = 3000
DIFFER = 0.2
TRANSFER = re.compile(r"Cloned (\S+) branch: (\S+) \((\d+) objects, ([\d.]+ \w+) fetched\)")


@pytest.fixture
def shared(ws):
    """odoo with 17.0 and 18.0 sharing 80 % of 3000 files; the other
    repositories small, with the same branches."""
    ws.heads = make_shared_origin(ws.origin / "odoo", files=FILES, differ=DIFFER)
    ws.make_origin({repo: ["17.0", "18.0"] for repo in SMALL})
    return ws


def transfers(text):
    """{repo: objects} of the closing lines of a clone."""
    return {m[1]: int(m[3]) for m in TRANSFER.finditer(text)}


def store(ws, repo="odoo"):
    return ws.repo / ".store" / f"{repo}.git"


def packs(path):
    return sorted(p.name for p in (path / "objects" / "pack").glob("*.pack"))


def assert_whole(ws, code, repo, head=None):
    """The checkout is complete: every file of its commit checked out, nothing changed."""
    checkout = ws.repo / code / repo
    assert git("-C", str(checkout), "status", "--porcelain", "--untracked-files=no") == "", checkout
    tracked = git("-C", str(checkout), "ls-files").splitlines()
    assert all((checkout / name).is_file() for name in tracked), checkout
    if head:
        assert git("-C", str(checkout), "rev-parse", "HEAD") == head


def shallow_clone_size(ws, branch):
    target = ws.root / "separate" / branch
    git("clone", "-q", "--depth", "1", "--single-branch", "--branch", branch,
        f"file://{ws.origin}/odoo", str(target))
    return objects_size(target / ".git")


def test_second_version_fetches_and_stores_only_what_differs(shared):
    ws = shared
    first = ws.run("repo", "clone", "--version", "17.0", "--yes")
    assert first.returncode == 0, first.err
    one_version = objects_size(store(ws))
    second = ws.run("repo", "clone", "--version", "18.0", "--yes")
    assert second.returncode == 0, second.err

    fetched_first, fetched_second = transfers(first.err)["odoo"], transfers(second.err)["odoo"]
    changed = int(FILES * DIFFER)
    assert fetched_first > FILES
    # The files of its own, the directories above them, one commit.
    assert changed < fetched_second < changed + 20, second.err
    both = objects_size(store(ws))
    separate = shallow_clone_size(ws, "17.0") + shallow_clone_size(ws, "18.0")
    assert both - one_version < 0.3 * one_version
    assert both <= 0.65 * separate, (both, separate)

    for code in ("17.0", "18.0"):
        assert_whole(ws, code, "odoo", ws.heads[code])
    differing, kept = file_path(0), file_path(FILES - 1)
    assert (ws.repo / "17.0/odoo" / differing).read_text() != (ws.repo / "18.0/odoo" / differing).read_text()
    assert (ws.repo / "17.0/odoo" / kept).read_text() == (ws.repo / "18.0/odoo" / kept).read_text()


def test_refused_enterprise_keeps_the_rest_and_the_rerun_fetches_only_it(shared):
    ws = shared
    away = ws.root / "enterprise.away"
    os.rename(ws.origin / "enterprise", away)  # as for a user without access
    result = ws.run("repo", "clone", "--version", "17.0", "--yes")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.err.splitlines()[-1].startswith("error cloning repo enterprise: fetch 17.0 into "), result.err
    assert result.err.count("error cloning repo") == 1
    assert ws.checkout_dirs("17.0") == ["design-themes", "industry", "odoo"]
    for repo in ("odoo", "design-themes", "industry"):
        assert_whole(ws, "17.0", repo)
    odoo_packs = packs(store(ws))

    os.rename(away, ws.origin / "enterprise")
    again = ws.run("repo", "clone", "--version", "17.0", "--yes")
    assert again.returncode == 0, again.err
    assert set(transfers(again.err)) == {"enterprise"}, again.err
    assert again.err.count("From file://") == 1
    assert packs(store(ws)) == odoo_packs
    assert ws.checkout_dirs("17.0") == ["design-themes", "enterprise", "industry", "odoo"]


def test_skip_leaves_repositories_out_and_the_version_complete_without_them(shared):
    ws = shared
    result = ws.run("repo", "clone", "--version", "17.0", "--skip", "enterprise", "--skip", "industry", "--yes")
    assert result.returncode == 0, result.err
    assert "Skipping enterprise branch: 17.0" in result.err
    assert ws.checkout_dirs("17.0") == ["design-themes", "odoo"]
    assert not store(ws, "enterprise").exists()

    # Complete for what was asked; still offered, marked, without --skip.
    refused = ws.run("repo", "clone", "--version", "17.0", "--skip", "enterprise", "--skip", "industry", "--yes")
    assert refused.stdout == ""
    assert refused.err.endswith("branch 17.0 is already cloned\n"), refused.err
    offered = ws.run("repo", "clone", "--version", "17.0", "--yes=false")
    assert (offered.returncode, offered.err) == (0, "clone cancelled\n")


@pytest.mark.parametrize("name, message", [
    ("odoo", "--skip odoo: every version needs the odoo repository"),
    ("themes", 'unknown repository "themes" for --skip (one of: enterprise, design-themes, industry)'),
])
def test_skip_refuses_what_cannot_be_left_out(ws, name, message):
    result = ws.run("repo", "clone", "--version", "17.0", "--skip", name, "--yes")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.err.endswith(f"{message}\n"), result.err
    assert list(ws.repo.iterdir()) == []


def test_prune_frees_the_objects_only_the_pruned_version_needed(shared):
    ws = shared
    skip = ["--skip", "enterprise", "--skip", "industry", "--skip", "design-themes"]
    assert ws.run("repo", "clone", "--version", "17.0", "--yes", *skip).returncode == 0
    one_version = objects_size(store(ws))
    assert ws.run("repo", "clone", "--version", "18.0", "--yes", *skip).returncode == 0
    assert objects_size(store(ws)) > 1.15 * one_version

    result = ws.run("repo", "prune", "--version", "18.0", "--yes")
    assert result.returncode == 0, result.err
    assert not (ws.repo / "18.0").exists()
    assert objects_size(store(ws)) < 1.05 * one_version
    assert_whole(ws, "17.0", "odoo", ws.heads["17.0"])
    git("-C", str(store(ws)), "fsck", "--connectivity-only", "--no-dangling")
    assert git("-C", str(store(ws)), "for-each-ref", "--format=%(refname)").split() == [
        "refs/heads/17.0", "refs/remotes/origin/17.0"]

    # The same branch comes back after a prune.
    assert ws.run("repo", "clone", "--version", "18.0", "--yes", *skip).returncode == 0
    assert_whole(ws, "18.0", "odoo", ws.heads["18.0"])

    for code in ("17.0", "18.0"):
        assert ws.run("repo", "prune", "--version", code, "--yes").returncode == 0
    assert list(ws.repo.iterdir()) == []


def test_plain_clones_made_before_the_stores_keep_working(shared):
    ws = shared
    old = ws.repo / "17.0" / "odoo"
    git("clone", "-q", "--depth", "1", "--branch", "17.0", f"file://{ws.origin}/odoo", str(old))
    result = ws.run("repo", "clone", "--version", "17.0", "--yes")
    assert result.returncode == 0, result.err
    assert (old / ".git").is_dir()
    assert set(transfers(result.err)) == set(SMALL)
    assert not store(ws).exists()

    head = ws.push_commit("odoo", "17.0", "fix")
    update = ws.run("repo", "update", "--version", "17.0", "--yes")
    assert update.returncode == 0, update.err
    assert git("-C", str(old), "rev-parse", "HEAD") == head
    assert (old / ".git").is_dir()


def visible_entries(path):
    return sorted(p.name for p in path.iterdir() if not p.name.startswith(".zun-tmp-"))


def test_kill_at_random_moments_never_leaves_a_half_checkout(shared, capsys):
    ws = shared
    # How long a whole clone takes here, to spread the kills over it.
    started = time.monotonic()
    assert ws.run("repo", "clone", "--version", "17.0", "--yes").returncode == 0
    duration = time.monotonic() - started
    assert ws.run("repo", "prune", "--version", "17.0", "--yes").returncode == 0

    rng = random.Random(20)
    counts = {"tries": 20, "killed": 0, "finished before the kill": 0, "checkouts kept by a killed run": 0}
    for _ in range(counts["tries"]):
        child = subprocess.Popen([os.environ["ZUN_HOST_E2E_BIN"], "repo", "clone", "--version", "17.0", "--yes"],
                                 env=ws.env, cwd=ws.root, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
        time.sleep(rng.uniform(0, duration))
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)  # zun and the git it runs
            counts["killed"] += 1
        else:
            counts["finished before the kill"] += 1
        child.wait()

        version = ws.repo / "17.0"
        if version.exists():
            kept = visible_entries(version)
            counts["checkouts kept by a killed run"] += len(kept) if child.returncode != 0 else 0
            for repo in kept:
                assert_whole(ws, "17.0", repo)

        rerun = ws.run("repo", "clone", "--version", "17.0", "--yes")
        # A kill can land after the run's last checkout was renamed in and
        # before it exited: the version is then complete all the same.
        if child.returncode == 0 or rerun.err.endswith("branch 17.0 is already cloned\n"):
            assert rerun.stdout == ""
            assert rerun.err.endswith("branch 17.0 is already cloned\n"), rerun.err
        else:
            assert rerun.returncode == 0, rerun.err
        assert visible_entries(ws.repo / "17.0") == sorted(["odoo"] + SMALL)
        for repo in ["odoo"] + SMALL:
            assert_whole(ws, "17.0", repo)
        assert ws.run("repo", "prune", "--version", "17.0", "--yes").returncode == 0
    with capsys.disabled():
        print(f"\nkill -9 during repo clone: {counts}")
