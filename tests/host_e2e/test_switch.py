"""Project discovery as the user sees it: `switch` and its completion."""

import os

import pytest


@pytest.fixture
def projects(ws):
    for name in ("shop", "acme", "backups", "odoo", "enterprise"):
        (ws.project / name).mkdir()
    (ws.project / "notes").write_text("not a project\n")
    os.symlink(ws.project / "shop", ws.project / "shortcut")
    return ws


def complete_switch(ws, typed=""):
    result = ws.run("__complete", "switch", typed)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    return lines[:-1], lines[-1]


def test_switch_prints_the_project_directory_only(projects):
    result = projects.run("switch", "shop")
    assert result.returncode == 0
    assert result.stdout == f"{projects.project / 'shop'}\n"
    assert result.stderr == ""


def test_switch_cleans_the_projects_directory(projects):
    text = (projects.home / ".config/zun/zun.yaml").read_text()
    (projects.home / ".config/zun/zun.yaml").write_text(
        text.replace(f"project: {projects.project}\n", f"project: {projects.project}/\n"))
    result = projects.run("switch", "acme")
    assert result.stdout == f"{projects.project / 'acme'}\n"


@pytest.mark.parametrize("name", ["nope", "backups", "odoo", "enterprise", "notes", "shortcut", "sho"])
def test_switch_refuses_what_is_not_a_project(projects, name):
    result = projects.run("switch", name)
    assert result.returncode == 1
    assert result.err == f'project "{name}" not found in {projects.project}\n'
    assert result.stdout == ""  # nothing for cd "$(zun switch ...)" to change into


@pytest.mark.parametrize("args,received", [((), 0), (("shop", "acme"), 2)])
def test_switch_takes_exactly_one_argument(projects, args, received):
    result = projects.run("switch", *args)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.err.endswith(f"accepts 1 arg(s), received {received}\n"), result.err


def test_switch_without_projects_directory_reports_it(ws):
    (ws.project).rmdir()
    result = ws.run("switch", "shop")
    assert result.returncode == 1
    assert f"open {ws.project}: No such file or directory" in result.err
    assert f'project "shop" not found in {ws.project}' in result.err
    assert result.stdout == ""


def test_completion_offers_projects_and_no_file_names(projects):
    candidates, directive = complete_switch(projects)
    assert candidates == ["acme", "shop"]
    assert directive == ":4"


def test_completion_leaves_prefix_filtering_to_the_shell(projects):
    candidates, directive = complete_switch(projects, "sh")
    assert candidates == ["acme", "shop"]
    assert directive == ":4"


def test_completion_without_projects_still_forbids_file_names(ws):
    (ws.root / "shop-file").write_text("")
    candidates, directive = complete_switch(ws)
    assert candidates == []
    assert directive == ":4"
