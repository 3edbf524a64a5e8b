"""`repo clone`, `repo update` and `repo prune` against local bare
repositories that carry the catalogue's branches."""

import os

import pexpect
import pytest

from conftest import DOWN, ENTER, git, plain

MAIN = ["15.0", "16.0", "17.0", "18.0", "19.0"]


@pytest.fixture
def origin(ws):
    # design-themes has no 16.0 branch: cloning 16.0 stops at its third repository.
    ws.make_origin({
        "odoo": ["15.0", "16.0", "17.0", "saas-17.2"],
        "enterprise": ["15.0", "16.0", "17.0", "saas-17.2"],
        "design-themes": ["15.0", "17.0", "saas-17.2"],
        "industry": ["17.0", "saas-17.2"],
    })
    return ws


def in_order(text, lines):
    """True when every line occurs in `text`, in this order."""
    at = 0
    for line in lines:
        found = text.find(line, at)
        if found < 0:
            return False
        at = found + len(line)
    return True


def branch_of(path):
    return git("-C", str(path), "rev-parse", "--abbrev-ref", "HEAD")


# --- clone ----------------------------------------------------------------------


def test_clone_makes_shallow_single_branch_checkouts(origin):
    ws = origin
    result = ws.run("repo", "clone", "--version", "17.0", "--yes")
    assert result.returncode == 0, result.stderr
    repos = ["odoo", "enterprise", "design-themes", "industry"]
    assert ws.checkout_dirs("17.0") == sorted(repos)
    for repo in repos:
        checkout = ws.repo / "17.0" / repo
        assert branch_of(checkout) == "17.0"
        assert git("-C", str(checkout), "rev-parse", "--is-shallow-repository") == "true"
        assert git("-C", str(checkout), "branch", "-r").split() == ["origin/17.0"]
        assert git("-C", str(checkout), "remote", "get-url", "origin") == f"file://{ws.origin}/{repo}"
    lines = []
    for repo in repos:
        lines += [f"Cloning {repo} branch: 17.0", f"Cloned {repo} branch: 17.0\n\n"]
    assert in_order(result.err, lines), result.err


def test_saas_versions_need_subversion(origin):
    ws = origin
    result = ws.run("repo", "clone", "--version", "17.2", "--yes")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.err.endswith("branch 17.2 is a saas version: add --subversion to clone it\n"), result.err
    assert not (ws.repo / "17.2").exists()

    result = ws.run("repo", "clone", "--subversion", "--version", "17.2", "--yes")
    assert result.returncode == 0, result.stderr
    assert ws.checkout_dirs("17.2") == ["design-themes", "enterprise", "industry", "odoo"]
    assert branch_of(ws.repo / "17.2" / "odoo") == "saas-17.2"


def test_existing_checkout_is_not_cloned_again(origin):
    ws = origin
    # A version directory reached through a symbolic link is not listed as
    # present, so its code is offered while a checkout already sits there.
    elsewhere = ws.root / "elsewhere" / "17.0"
    elsewhere.mkdir(parents=True)
    git("init", "-q", "-b", "mine", str(elsewhere / "odoo"))
    os.symlink(elsewhere, ws.repo / "17.0")
    result = ws.run("repo", "clone", "--version", "17.0", "--yes")
    assert result.returncode == 0, result.stderr
    assert branch_of(elsewhere / "enterprise") == "17.0"
    assert git("-C", str(elsewhere / "odoo"), "symbolic-ref", "HEAD") == "refs/heads/mine"
    assert "Cloned odoo branch: 17.0" in result.err
    assert "Cloning into '" + str(ws.repo / "17.0" / "odoo") not in result.err


def test_failing_clone_stops_and_leaves_nothing(origin):
    ws = origin
    result = ws.run("repo", "clone", "--version", "16.0", "--yes")
    assert result.returncode == 1
    assert result.stdout == ""
    # The failure is printed once, in the command's own words.
    assert result.err.count("failed to exec command exit status 128") == 1, result.err
    assert "error cloning repo design-themes: failed to exec command exit status 128\n" in result.err
    assert "Cloned enterprise branch: 16.0" in result.err
    assert "Cloned design-themes" not in result.err
    assert list(ws.repo.iterdir()) == []

    # Not cloned, so offered again; update and prune find nothing.
    again = ws.run("repo", "clone", "--version", "16.0", "--yes")
    assert "already cloned" not in again.stdout
    assert "error cloning repo design-themes" in again.err
    update = ws.run("repo", "update", "--version", "16.0", "--yes")
    assert update.stdout == ""
    assert update.err.endswith("no branches to update, please clone a branch first\n"), update.err


def test_nothing_left_to_clone(origin):
    ws = origin
    for code in MAIN:
        (ws.repo / code).mkdir()
    result = ws.run("repo", "clone", "--version", "17.0", "--yes")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.err.endswith("no more branches to clone\n"), result.err

    declined = ws.run("repo", "clone", "--subversion", "--version", "18.4", "--yes=false")
    assert declined.returncode == 0
    assert declined.err == "clone cancelled\n"


def test_unknown_code_is_refused(origin):
    result = origin.run("repo", "clone", "--version", "12.0", "--yes")
    assert result.stdout == ""
    assert result.err.endswith('unknown Odoo branch "12.0" (available: 19.0, 18.0, 17.0, 16.0, 15.0)\n'), result.err


def test_clone_form_offers_missing_main_versions_newest_first(origin):
    ws = origin
    (ws.repo / "18.0").mkdir()
    child = ws.spawn("repo", "clone")
    child.expect_exact("Available Odoo Branches")
    child.expect_exact("Clone Branch?")
    screen = plain(child.before)
    assert in_order(screen, ["> 19.0", "17.0", "16.0", "15.0"]), screen
    assert "18.0" not in screen
    child.send(ENTER + ENTER)  # keep 19.0, keep "no"
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert "clone cancelled" in plain(child.before)
    assert sorted(p.name for p in ws.repo.iterdir()) == ["18.0"]


def test_clone_through_the_form(origin):
    ws = origin
    for code in ("19.0", "18.0"):
        (ws.repo / code).mkdir()
    child = ws.spawn("repo", "clone")
    child.expect_exact("Available Odoo Branches")
    child.send(DOWN + DOWN + ENTER)  # 17.0, 16.0, 15.0 -> 15.0
    child.expect_exact("Clone Branch?")
    child.send("y" + ENTER)
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0, plain(child.before)
    assert ws.checkout_dirs("15.0") == ["design-themes", "enterprise", "odoo"]


def test_answers_missing_without_terminal(origin):
    result = origin.run("repo", "clone")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.err.endswith("cannot ask for --version, --yes: "
                               "standard input is not a terminal (give them as flags)\n"), result.err
    assert list(origin.repo.iterdir()) == []


# --- update ----------------------------------------------------------------------


def test_update_fetches_and_rebases_every_checkout(origin):
    ws = origin
    assert ws.run("repo", "clone", "--version", "17.0", "--yes").returncode == 0
    head = ws.push_commit("odoo", "17.0", "fix")
    result = ws.run("repo", "update", "--version", "17.0", "--yes")
    assert result.returncode == 0, result.stderr
    assert git("-C", str(ws.repo / "17.0" / "odoo"), "rev-parse", "HEAD") == head
    checkout = ws.repo / "17.0" / "odoo"
    assert in_order(result.err, ["Updating 17.0 branch repositories",
                                 f"updating odoo (branch: 17.0) in {checkout}",
                                 "updated odoo branch: 17.0\n\n",
                                 "updated industry branch: 17.0\n\n"]), result.err


@pytest.mark.parametrize("command", ["update", "prune"])
def test_nothing_cloned(ws, command):
    (ws.repo / "saas-17.2").mkdir()
    (ws.repo / "notes").write_text("")
    result = ws.run("repo", command)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.err.endswith(f"no branches to {command}, please clone a branch first\n"), result.err


@pytest.mark.parametrize("command", ["update", "prune"])
def test_code_not_cloned_is_refused(ws, command):
    (ws.repo / "17.0").mkdir()
    result = ws.run("repo", command, "--version", "18.0", "--yes")
    assert result.stdout == ""
    assert result.err.endswith('branch "18.0" is not cloned (present: 17.0)\n'), result.err
    assert (ws.repo / "17.0").is_dir()


@pytest.mark.parametrize("command", ["update", "prune"])
def test_declining_changes_nothing(ws, command):
    (ws.repo / "17.0" / "odoo").mkdir(parents=True)
    result = ws.run("repo", command, "--version", "17.0", "--yes=false")
    assert (result.returncode, result.err) == (0, f"{command} cancelled\n")
    assert (ws.repo / "17.0" / "odoo").is_dir()


# --- prune -----------------------------------------------------------------------


def test_prune_removes_the_version_and_offers_it_again(origin):
    ws = origin
    assert ws.run("repo", "clone", "--version", "17.0", "--yes").returncode == 0
    (ws.repo / "17.0" / ".hidden").write_text("")
    result = ws.run("repo", "prune", "--version", "17.0", "--yes")
    assert result.returncode == 0, result.stderr
    assert result.err == (f"Pruning 17.0 branch repositories\npruning in {ws.repo / '17.0'}\n"
                          "Pruned 17.0 branch repositories\n\n")
    assert list(ws.repo.iterdir()) == []
    for command in ("update", "prune"):
        assert "please clone a branch first" in ws.run("repo", command, "--yes").err
    assert ws.run("repo", "clone", "--version", "17.0", "--yes=false").err == "clone cancelled\n"


def test_prune_through_the_form(ws):
    for code in ("18.0", "17.0", "15.0"):
        (ws.repo / code / "odoo").mkdir(parents=True)
    child = ws.spawn("repo", "prune")
    child.expect_exact("Current Odoo Branches")
    child.send(DOWN + ENTER)
    child.expect_exact("Prune Branch?")
    child.send("y" + ENTER)
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0, plain(child.before)
    assert sorted(p.name for p in ws.repo.iterdir()) == ["15.0", "18.0"]
