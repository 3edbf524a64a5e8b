"""`config vscode`, `config zed`, `config ruff`, `config caddy` and
`config alloy` in a project directory."""

import pytest

from conftest import EXPECTED, init_project

COMMANDS = ["vscode", "zed", "ruff", "caddy", "alloy"]


def expected(name, **values):
    text = (EXPECTED / name).read_text()
    for key, value in values.items():
        text = text.replace(f"@{key}@", value)
    return text


@pytest.fixture
def project(ws):
    """Project shop made by init_project, of the enterprise edition."""
    return init_project(ws, edition="enterprise")


def files_under(path):
    return sorted(str(p.relative_to(path)) for p in path.rglob("*"))


def launch_json(ws, project):
    return expected("launch.json", PROJECT=str(project), REPO=str(ws.repo))


def test_vscode_writes_launch_and_settings(ws, project):
    result = ws.run("config", "vscode", cwd=project)
    assert result.returncode == 0, result.stderr
    assert result.err == "creating project config .vscode\n"
    # The attach configuration maps the add-ons and the one checkout there is.
    assert (project / ".vscode/launch.json").read_bytes() == launch_json(ws, project).encode()
    assert (project / ".vscode/settings.json").read_bytes() == expected(
        "vscode-settings.json", REPO=str(ws.repo), VERSION="17.0").encode()


def test_zed_writes_settings_and_debug(ws, project):
    result = ws.run("config", "zed", cwd=project)
    assert result.returncode == 0, result.stderr
    assert result.err == "creating project config .zed\n"
    assert (project / ".zed/settings.json").read_bytes() == expected(
        "zed-settings.json", REPO=str(ws.repo), VERSION="17.0").encode()
    assert (project / ".zed/debug.json").read_bytes() == expected(
        "zed-debug.json", PROJECT=str(project), REPO=str(ws.repo)).encode()
    assert not (project / ".vscode").exists()


def test_vscode_replaces_its_files_and_leaves_others(ws, project):
    vscode = project / ".vscode"
    vscode.mkdir()
    (vscode / "launch.json").write_text('{"configurations": [], "hand": "edited", "long": "' + "x" * 4000 + '"}')
    (vscode / "extensions.json").write_text("{}")
    assert ws.run("config", "vscode", cwd=project).returncode == 0
    assert (vscode / "launch.json").read_text() == launch_json(ws, project)
    assert (vscode / "extensions.json").read_text() == "{}"


@pytest.mark.parametrize("command,progress", [("vscode", ".vscode"), ("zed", ".zed")])
def test_editor_config_needs_the_odoo_checkout(ws, project, command, progress):
    (ws.repo / "17.0" / "odoo").rmdir()
    before = files_under(project)
    result = ws.run("config", command, cwd=project)
    assert result.returncode == 1
    assert result.err.startswith(f"creating project config {progress}\n")
    assert result.stdout == ""
    assert result.err.endswith("odoo version does not exist\n"), result.err
    assert files_under(project) == before


def test_ruff_writes_its_configuration(ws, project):
    result = ws.run("config", "ruff", cwd=project)
    assert result.returncode == 0, result.stderr
    assert result.err == "creating project config .ruff.toml\n"
    assert (project / ".ruff.toml").read_text() == expected("ruff.toml")


def test_caddy_rewrites_the_caddyfile(ws, project):
    caddyfile = project / "conf" / "Caddyfile"
    caddyfile.write_text("hand edited\n" * 200)
    ws.write_config(domain="dev.lan")
    result = ws.run("config", "caddy", cwd=project)
    assert result.returncode == 0, result.stderr
    assert result.err == "creating project Caddyfile\n"
    assert caddyfile.read_text() == expected("Caddyfile", FQDN="shop.dev.lan", BUS="websocket")


def test_alloy_rewrites_its_file(ws, project):
    alloy = project / "conf" / "config.alloy"
    alloy.write_text("junk\n")
    result = ws.run("config", "alloy", cwd=project)
    assert result.returncode == 0, result.stderr
    assert result.err == "creating project config.alloy\n"
    assert alloy.read_text() == expected("config.alloy")


def test_missing_project_file_is_reported(ws, project):
    (project / "conf" / "zuns.yaml").unlink()
    for command in ("vscode", "zed", "caddy"):
        result = ws.run("config", command, cwd=project)
        assert result.returncode == 1
        assert result.err.splitlines()[-1].startswith("could not load zuns config: "), result.err
        assert "config: not found" in result.err
        assert result.stdout == ""
        # The cause is named once, not wrapped twice.
        assert result.err.count("could not load zuns config") == 1, result.err


@pytest.mark.parametrize("command", COMMANDS)
def test_outside_a_project_nothing_is_written(ws, project, command):
    # A folder of the projects directory without conf/odoo.conf is no project
    # either, and says so once.
    bare = ws.project / "bare"
    bare.mkdir()
    for where in (ws.root, project / "addons", bare):
        before = files_under(where)
        result = ws.run("config", command, cwd=where)
        assert result.returncode == 1
        assert result.err == "not in a project directory\n"
        assert result.stdout == ""
        assert files_under(where) == before
