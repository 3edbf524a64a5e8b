"""`zun welcome` as printed by the program."""

import os
import re

import pytest

from conftest import plain


def test_welcome_screen(ws):
    if os.path.exists("/opt/odoo/odoo"):
        pytest.skip("this machine has an Odoo checkout at /opt/odoo/odoo")
    result = ws.run("welcome", "ignored", "arguments")
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert "\x1b[35m" in result.stdout  # colours are on even without a terminal
    text = plain(result.stdout)
    lines = text.split("\n")
    facts = [line for line in lines if re.match(r"^(type|fqdn|Odoo|OS): ", line)]
    assert [line.split(":")[0] for line in facts] == ["type", "fqdn", "OS"]
    assert facts[0] == "type: <production>"
    assert "Overview of useful commands:\n\ndatabase instance commands:\n $ zun db reset" in text
    rows = [line for line in lines if line.startswith(" $ ")]
    assert len(rows) == 18
    # Every help text starts in one column: " $ " plus the longest command
    # (zun instance create, 19 bytes) plus two blanks.
    for row in rows:
        assert row[3] != " " and row[22:24] == "  " and row[24] != " ", row
    assert " $ zun instance create  Initialize the project instance" in rows
    assert " $ zun ps               List all project instances" in rows
    assert text.endswith("(requires sudo)\n\n")
