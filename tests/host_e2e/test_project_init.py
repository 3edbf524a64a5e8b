"""`project init`: the form on a real terminal, the answers given as flags,
and the files a new project gets."""

import os
import stat

import pexpect
import pytest

from conftest import CTRL_C, DOWN, ENTER, EXPECTED, plain

PROGRESS = [
    "creating project directory {path}",
    "creating project subdirectories",
    "creating project odoo.conf",
    "creating project zuns.yaml",
    "creating project Caddyfile",
    "creating project config.alloy",
    "project {name} in {dir} init complete",
]


def expected(name, **values):
    text = (EXPECTED / name).read_text()
    for key, value in values.items():
        text = text.replace(f"@{key}@", value)
    return text


def check_project(ws, *, dir, name, edition, version, db_name, fqdn, bus, admin="wrenfaltic"):
    project = ws.project / dir
    for sub in ("", "addons", "conf", "data"):
        path = project / sub
        assert path.is_dir(), path
        assert stat.S_IMODE(path.stat().st_mode) == 0o755, path
    conf = project / "conf"
    enterprise = "/opt/odoo/enterprise,/opt/odoo/industry," if edition == "enterprise" else ""
    assert (conf / "odoo.conf").read_text() == expected(
        "odoo.conf", ENTERPRISE=enterprise, ADMIN=admin, DB_NAME=db_name)
    assert (conf / "zuns.yaml").read_text() == expected(
        "zuns.yaml", NAME=name, EDITION=edition, VERSION=version)
    assert stat.S_IMODE((conf / "zuns.yaml").stat().st_mode) == 0o600
    assert (conf / "Caddyfile").read_text() == expected("Caddyfile", FQDN=fqdn, BUS=bus)
    assert (conf / "config.alloy").read_text() == expected("config.alloy")
    assert sorted(p.name for p in conf.iterdir()) == ["Caddyfile", "config.alloy", "odoo.conf", "zuns.yaml"]


def progress_lines(ws, dir, name):
    return [line.format(path=ws.project / dir, dir=dir, name=name) for line in PROGRESS]


@pytest.fixture
def checkouts(ws):
    for code in ("17.0", "18.0", "15.2"):
        (ws.repo / code).mkdir()
    (ws.project / "shop").mkdir()
    return ws


def fill_form(child, *, name, dir, community, branch_downs):
    child.expect_exact("Project Name")
    child.send(name + ENTER)
    child.expect_exact("Project Directory")
    child.send(dir + ENTER)
    child.expect_exact("Odoo Edition")
    child.send((DOWN if community else "") + ENTER)
    child.expect_exact("Odoo Branch")
    child.send(DOWN * branch_downs + ENTER)
    child.expect_exact("Create Project?")


# --- the form ----------------------------------------------------------------


def test_form_creates_community_project(checkouts):
    ws = checkouts
    child = ws.spawn("project", "init")
    # Branches are offered newest first: 18.0, 17.0, 15.2.
    fill_form(child, name="Shop", dir="acme", community=True, branch_downs=1)
    child.send("y" + ENTER)
    child.expect(pexpect.EOF)
    child.close()
    screen = plain(child.before)
    assert child.exitstatus == 0, screen
    positions = [screen.find(line) for line in progress_lines(ws, "acme", "Shop")]
    assert -1 not in positions, screen
    assert positions == sorted(positions)
    check_project(ws, dir="acme", name="Shop", edition="community", version="17.0",
                  db_name="acme_local", fqdn="acme.local", bus="websocket")


def test_form_refuses_existing_then_empty_directory(checkouts):
    ws = checkouts
    child = ws.spawn("project", "init")
    child.expect_exact("Project Name")
    child.send(ENTER)
    child.expect_exact("Project Directory")
    child.send("shop" + ENTER)
    child.expect_exact("* project shop already exists")
    child.send("\x15" + ENTER)  # Ctrl-U empties the line
    child.expect_exact("* project name is required")
    child.send("a/b" + ENTER)
    child.expect_exact('* project directory "a/b" must be a single directory name')
    child.send(CTRL_C)
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 1
    assert "project init form error user aborted" in plain(child.before)
    assert "Error executing command" not in plain(child.before)
    assert sorted(p.name for p in ws.project.iterdir()) == ["shop"]


def test_form_answered_no_creates_nothing(checkouts):
    ws = checkouts
    child = ws.spawn("project", "init")
    fill_form(child, name="Shop", dir="acme", community=False, branch_downs=0)
    child.send(ENTER)  # the confirmation starts at no
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert "creating" not in plain(child.before)
    assert sorted(p.name for p in ws.project.iterdir()) == ["shop"]


def test_form_asks_only_what_flags_leave_open(checkouts):
    ws = checkouts
    child = ws.spawn("project", "init", "--name", "Shop", "--dir", "acme", "--edition", "community",
                     "--version", "15.2")
    child.expect_exact("Create Project?")
    child.send("y" + ENTER)
    child.expect(pexpect.EOF)
    child.close()
    screen = plain(child.before)
    assert child.exitstatus == 0, screen
    for title in ("Project Name", "Project Directory", "Odoo Edition", "Odoo Branch"):
        assert title not in screen
    check_project(ws, dir="acme", name="Shop", edition="community", version="15.2",
                  db_name="acme_local", fqdn="acme.local", bus="longpolling")


# --- answers as flags ----------------------------------------------------------


def test_flags_create_enterprise_project_without_terminal(checkouts):
    ws = checkouts
    ws.write_config(domain="dev.lan")
    result = ws.run("project", "init", "--name", "Big Shop", "--dir", "my-shop", "--edition", "enterprise",
                    "--version", "15.2", "--yes", env={"ZUN_ODOO_MASTER_PASSWORD": "t0p&secret"})
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert result.err.splitlines() == progress_lines(ws, "my-shop", "Big Shop")
    check_project(ws, dir="my-shop", name="Big Shop", edition="enterprise", version="15.2",
                  db_name="my_shop_dev_lan", fqdn="my-shop.dev.lan", bus="longpolling", admin="t0p&secret")


def test_empty_project_name_is_accepted(checkouts):
    ws = checkouts
    result = ws.run("project", "init", "--name", "", "--dir", "acme", "--edition", "community",
                    "--version", "18.0", "--yes")
    assert result.returncode == 0, result.stderr
    assert result.err.splitlines()[-1] == "project  in acme init complete"
    assert (ws.project / "acme/conf/zuns.yaml").read_text().startswith('project:\n    name: ""\n')


def test_yes_false_declines(checkouts):
    ws = checkouts
    result = ws.run("project", "init", "--name", "x", "--dir", "acme", "--edition", "community",
                    "--version", "18.0", "--yes=false")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert not (ws.project / "acme").exists()


def test_missing_answers_without_terminal_change_nothing(checkouts):
    ws = checkouts
    result = ws.run("project", "init", "--dir", "acme", "--yes")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.err.endswith("cannot ask for --name, --edition, --version: "
                               "standard input is not a terminal (give them as flags)\n"), result.err
    assert sorted(p.name for p in ws.project.iterdir()) == ["shop"]


@pytest.mark.parametrize("flags,message", [
    (["--dir", "shop"], "project shop already exists"),
    (["--dir", ""], "project name is required"),
    (["--dir", ".."], 'project directory ".." must be a single directory name'),
    (["--dir", "../escape"], 'project directory "../escape" must be a single directory name'),
    (["--dir", "acme", "--edition", "Enterprise"], 'invalid edition "Enterprise": choose enterprise or community'),
    (["--dir", "acme", "--version", "16.0"],
     'no checkout of Odoo branch "16.0" (present: 18.0, 17.0, 15.2); clone it with zun repo clone'),
])
def test_flag_answers_get_the_form_checks(checkouts, flags, message):
    ws = checkouts
    result = ws.run("project", "init", "--name", "n", "--edition", "community", "--version", "17.0",
                    "--yes", *flags)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.err.endswith(f"{message}\n"), result.err
    assert sorted(p.name for p in ws.project.iterdir()) == ["shop"]
    assert not (ws.root / "escape").exists()


def test_reserved_name_that_exists_is_refused_and_left_alone(checkouts):
    ws = checkouts
    (ws.project / "backups").mkdir()
    (ws.project / "backups" / "keep.tar").write_text("old backup")
    result = ws.run("project", "init", "--name", "b", "--dir", "backups", "--edition", "community",
                    "--version", "17.0", "--yes")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.err.endswith("project setup failed project backups already exists\n"), result.err
    assert os.listdir(ws.project / "backups") == ["keep.tar"]


def test_setup_failure_names_the_step_and_leaves_nothing(checkouts):
    ws = checkouts
    # The projects directory is a plain file: no project can be built beside it.
    blocker = ws.root / "blocker"
    blocker.write_text("")
    path = ws.home / ".config/zun/zun.yaml"
    path.write_text(path.read_text().replace(f"project: {ws.project}", f"project: {blocker}/projects"))
    result = ws.run("project", "init", "--name", "o", "--dir", "odoo2", "--edition", "community",
                    "--version", "17.0", "--yes")
    assert result.returncode == 1
    assert result.err.splitlines()[-1].startswith("project setup failed cannot create project directory "), result.err
    assert blocker.read_text() == ""
    assert sorted(p.name for p in ws.project.iterdir()) == ["shop"]
