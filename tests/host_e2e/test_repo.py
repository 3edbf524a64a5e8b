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


def complete(ws, code):
    """Marks every checkout of `code` as present (a `.git` entry each)."""
    for repo in ("odoo", "enterprise", "design-themes", "industry"):
        (ws.repo / code / repo / ".git").mkdir(parents=True)


def branch_of(path):
    return git("-C", str(path), "rev-parse", "--abbrev-ref", "HEAD")


# --- clone ----------------------------------------------------------------------


def test_clone_makes_shallow_single_branch_worktrees_of_one_store_per_repository(origin):
    ws = origin
    result = ws.run("repo", "clone", "--version", "17.0", "--yes")
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    repos = ["odoo", "enterprise", "design-themes", "industry"]
    assert ws.checkout_dirs("17.0") == sorted(repos)
    for repo in repos:
        checkout = ws.repo / "17.0" / repo
        assert (checkout / ".git").is_file()
        assert git("-C", str(checkout), "rev-parse", "--git-common-dir") == str(ws.repo / ".store" / f"{repo}.git")
        assert branch_of(checkout) == "17.0"
        assert git("-C", str(checkout), "rev-parse", "--is-shallow-repository") == "true"
        assert git("-C", str(checkout), "branch", "-r").split() == ["origin/17.0"]
        assert git("-C", str(checkout), "remote", "get-url", "origin") == f"file://{ws.origin}/{repo}"
        assert git("-C", str(checkout), "status", "--porcelain") == ""
    lines = []
    for repo in repos:
        lines += [f"Cloning {repo} branch: 17.0", f"Cloned {repo} branch: 17.0 (3 objects, "]
    assert in_order(result.err, lines), result.err
    # The stores are no version of their own.
    assert sorted(p.name for p in ws.repo.iterdir()) == [".store", "17.0"]
    assert ws.run("repo", "update", "--version", "18.0", "--yes").stdout.endswith("(present: 17.0)\n")


def test_saas_versions_need_subversion(origin):
    ws = origin
    result = ws.run("repo", "clone", "--version", "17.2", "--yes")
    assert result.returncode == 1
    assert result.stdout == "Error executing command: branch 17.2 is a saas version: add --subversion to clone it\n"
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


def test_failing_repository_keeps_the_others_and_the_rerun_fetches_only_it(origin):
    ws = origin
    result = ws.run("repo", "clone", "--version", "16.0", "--yes")
    assert result.returncode == 1
    assert result.stdout == ""
    # The failure is printed once, in the command's own words, as the last line.
    assert result.err.count("exit status 128") == 1, result.err
    assert result.err.endswith("error cloning repo design-themes: fetch 16.0 into "
                               f"{ws.repo / '.store' / 'design-themes.git'}: "
                               "failed to exec command exit status 128\n"), result.err
    assert "16.0 is incomplete (design-themes missing)" in result.err
    assert "Cloned enterprise branch: 16.0" in result.err
    assert ws.checkout_dirs("16.0") == ["enterprise", "odoo"]

    # Offered again, marked, and only the missing repository is fetched.
    child = ws.spawn("repo", "clone")
    child.expect_exact("Clone Branch?")
    assert "16.0 (incomplete: design-themes missing)" in plain(child.before)
    child.sendcontrol("c")
    child.expect(pexpect.EOF)
    ws.make_origin({"design-themes-16": ["16.0"]})
    os.rename(ws.origin / "design-themes", ws.root / "design-themes.away")
    os.rename(ws.origin / "design-themes-16", ws.origin / "design-themes")
    again = ws.run("repo", "clone", "--version", "16.0", "--yes")
    assert again.returncode == 0, again.err
    assert "Cloned odoo branch: 16.0\n\n" in again.err
    assert "Cloned enterprise branch: 16.0\n\n" in again.err
    assert "Cloned design-themes branch: 16.0 (3 objects, " in again.err
    assert again.err.count("From file://") == 1, again.err
    assert ws.checkout_dirs("16.0") == ["design-themes", "enterprise", "odoo"]


def test_update_of_an_incomplete_version_names_what_is_missing(origin):
    ws = origin
    assert ws.run("repo", "clone", "--version", "17.0", "--skip", "enterprise", "--yes").returncode == 0
    head = ws.push_commit("odoo", "17.0", "fix")
    result = ws.run("repo", "update", "--version", "17.0", "--yes")
    assert result.returncode == 0, result.err
    assert git("-C", str(ws.repo / "17.0" / "odoo"), "rev-parse", "HEAD") == head
    assert "updating enterprise" not in result.err
    assert result.err.endswith("17.0 has no checkout of enterprise: zun repo clone --version 17.0 fetches it\n")


def test_nothing_left_to_clone(origin):
    ws = origin
    for code in MAIN:
        complete(ws, code)
    result = ws.run("repo", "clone", "--version", "17.0", "--yes")
    assert result.returncode == 1
    assert result.stdout == "Error executing command: no more branches to clone\n"

    declined = ws.run("repo", "clone", "--subversion", "--version", "18.4", "--yes=false")
    assert declined.returncode == 0
    assert declined.err == "clone cancelled\n"


def test_unknown_code_is_refused(origin):
    result = origin.run("repo", "clone", "--version", "12.0", "--yes")
    assert result.stdout == ('Error executing command: unknown Odoo branch "12.0" '
                             "(available: 19.0, 18.0, 17.0, 16.0, 15.0)\n")


def test_clone_form_offers_missing_main_versions_newest_first(origin):
    ws = origin
    complete(ws, "18.0")
    child = ws.spawn("repo", "clone")
    child.expect_exact("Available Odoo Branches")
    child.expect_exact("Clone Branch?")
    screen = plain(child.before)
    assert in_order(screen, ["> 19.0", "17.0", "16.0", "15.0"]), screen
    assert "18.0" not in screen
    child.send(ENTER + ENTER + ENTER)  # keep 19.0, all repositories, keep "no"
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert "clone cancelled" in plain(child.before)
    assert sorted(p.name for p in ws.repo.iterdir()) == ["18.0"]


def test_clone_through_the_form(origin):
    ws = origin
    for code in ("19.0", "18.0"):
        complete(ws, code)
    child = ws.spawn("repo", "clone")
    child.expect_exact("Available Odoo Branches")
    child.send(DOWN + DOWN + ENTER)  # 17.0, 16.0, 15.0 -> 15.0
    child.expect_exact("Clone Branch?")
    child.send(DOWN + ENTER)  # community only: no enterprise
    child.send("y" + ENTER)
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0, plain(child.before)
    assert ws.checkout_dirs("15.0") == ["design-themes", "odoo"]


def test_answers_missing_without_terminal(origin):
    result = origin.run("repo", "clone")
    assert result.returncode == 1
    assert result.stdout == ("Error executing command: cannot ask for --version, --yes: "
                             "standard input is not a terminal (give them as flags)\n")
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
    assert result.stdout == f"Error executing command: no branches to {command}, please clone a branch first\n"


@pytest.mark.parametrize("command", ["update", "prune"])
def test_code_not_cloned_is_refused(ws, command):
    (ws.repo / "17.0").mkdir()
    result = ws.run("repo", command, "--version", "18.0", "--yes")
    assert result.stdout == 'Error executing command: branch "18.0" is not cloned (present: 17.0)\n'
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
        assert "please clone a branch first" in ws.run("repo", command, "--yes").stdout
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
