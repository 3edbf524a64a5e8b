"""`zun welcome` as printed by the program."""

import os
import re
import subprocess

import pexpect
import pytest

from conftest import BIN, plain

# The whole overview; the screen lists the rows whose command this build has.
OVERVIEW = [
    "zun db reset", "zun db logs", "zun db psql",
    "zun repo clone", "zun repo update", "zun repo prune",
    "zun project init", "zun project reset",
    "zun instance create", "zun start", "zun stop", "zun restart", "zun logs", "zun psql",
    "zun exec", "zun updateuser",
    "zun ps", "zun hosts",
]


def exists(ws, command):
    """Whether the program has the command: its help page can be shown."""
    return ws.run("help", *command.split()[1:]).returncode == 0


def test_welcome_screen(ws):
    if os.path.exists("/opt/odoo/odoo"):
        pytest.skip("this machine has an Odoo checkout at /opt/odoo/odoo")
    result = ws.run("welcome", "ignored", "arguments")
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert "\x1b" not in result.stdout  # no colour codes in a pipe
    text = result.stdout
    lines = text.split("\n")
    facts = [line for line in lines if re.match(r"^(type|fqdn|Odoo|OS): ", line)]
    assert [line.split(":")[0] for line in facts] == ["type", "fqdn", "OS"]
    assert facts[0] == "type: <production>"
    assert "Overview of useful commands:\n\n" in text
    rows = [line for line in lines if line.startswith(" $ ")]
    listed = [row[3:].split("  ")[0] for row in rows]
    assert listed == [command for command in OVERVIEW if exists(ws, command)]
    # Every help text starts in one column: " $ " plus the longest command
    # (zun instance create, 19 bytes) plus two blanks.
    for row in rows:
        assert row[3] != " " and row[22:24] == "  " and row[24] != " ", row
    assert " $ zun instance create  Initialize the project instance" in rows
    assert text.endswith("\n\n")


@pytest.mark.parametrize("no_color,coloured", [(None, True), ("1", False)])
def test_welcome_colours_only_a_terminal_without_no_color(ws, no_color, coloured):
    env = {k: v for k, v in ws.env.items() if k != "NO_COLOR"}
    if no_color:
        env["NO_COLOR"] = no_color
    child = pexpect.spawn(BIN, ["welcome"], cwd=str(ws.root), env=env, encoding="utf-8", timeout=20,
                          dimensions=(60, 120))
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    assert ("\x1b[35m" in child.before) == coloured, child.before
    assert ("\x1b" in child.before) == coloured, child.before
    assert " $ zun instance create  Initialize the project instance" in plain(child.before)


def test_welcome_into_a_file_has_no_colour_codes(ws):
    out = ws.root / "welcome.txt"
    env = {k: v for k, v in ws.env.items() if k != "NO_COLOR"}
    with open(out, "w") as stream:
        proc = subprocess.run([BIN, "welcome"], cwd=ws.root, env=env, stdout=stream, timeout=60)
    assert proc.returncode == 0
    assert "\x1b" not in out.read_text()
