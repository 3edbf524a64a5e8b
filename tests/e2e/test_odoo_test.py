"""`zun test` on a running project container whose stand-in odoo-bin installs
the project's add-ons into databases of a real PostgreSQL server (odoo_db.py)
and runs the tests each add-on describes. zun runs as the test account in a
private mount namespace whose hosts file makes the database host resolve to
loopback; inside the container it resolves to the bridge's gateway."""

import contextlib
import json
import subprocess
import xml.etree.ElementTree as ElementTree

import pexpect
import pytest

from conftest import chown_tree, incus, instance_exists, plain
from odoo_db import DB_HOST, fresh_workspace, start_with_standin, wait_for_standin
from private_etc import Etc

PROJECT = "tshop"


def manifest(depends, demo=()):
    return f"{{'name': 'x', 'version': '1.0', 'depends': {list(depends)!r}, 'demo': {list(demo)!r}}}\n"


def standin_tests(methods, cls="TestThing", file="test_thing.py", tags=()):
    return json.dumps({"tests": [{"file": file, "class": cls, "tags": list(tags), "methods": methods}]})


ADDONS = {
    "tdep": {"manifest": manifest([]), "standin.json": json.dumps({"tables": {"x_tdep": ["name varchar"]}})},
    "tgood": {"manifest": manifest(["tdep"], ["demo/demo.xml"]),
              "tests/standin.json": json.dumps({"tests": [
                  {"file": "test_good.py", "class": "TestGood", "methods": {"test_a": "pass", "test_b": "pass"}},
                  {"file": "test_post.py", "class": "TestPost", "tags": ["post_install", "-at_install"],
                   "methods": {"test_after": "pass"}}]})},
    "tbad": {"manifest": manifest(["tdep"]),
             "tests/standin.json": standin_tests({"test_ok": "pass", "test_sum": {"fail": "2 != 3"},
                                             "test_boom": {"error": "ZeroDivisionError: division by zero"}},
                                            cls="TestBad", file="test_bad.py")},
    "tbroken": {"manifest": manifest([]), "__init__.py": "from . import (\n",
                "tests/standin.json": standin_tests({"test_a": "pass"})},
    "tcrash": {"manifest": manifest([]), "standin.json": json.dumps({"crash": "RuntimeError: registry exploded"}),
               "tests/standin.json": standin_tests({"test_a": "pass"})},
    "tdemo": {"manifest": manifest([], ["demo/demo.xml"]),
              "standin.json": json.dumps({"demo_error": "odoo.tools.convert.ParseError: while parsing demo/demo.xml:3"}),
              "tests/standin.json": standin_tests({"test_a": "pass"})},
    "tnotests": {"manifest": manifest([])},
}


def write_addon(root, name, files):
    folder = root / name
    for relative, text in files.items():
        path = folder / ("__manifest__.py" if relative == "manifest" else relative)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


class OdooTestProject:
    def __init__(self, pg):
        self.ws = fresh_workspace("odoo-test-module", PROJECT)
        self.pg = pg
        self.dbname = pg.create_odoo_database(f"{PROJECT}_local", partners=5, users={"admin": ("a", True)})
        self.path = self.ws.make_project(PROJECT)
        (self.path / "conf" / "odoo.conf").write_text(self.pg.odoo_conf(self.dbname))
        for name, files in ADDONS.items():
            write_addon(self.path / "addons", name, files)
        # The checkout is a git work tree, as zun clones them: templates are
        # keyed by its commit.
        odoo = self.ws.repos / "17.0" / "odoo"
        for args in (["init", "-q"], ["add", "-A"],
                     ["-c", "user.name=e2e", "-c", "user.email=e2e@zun", "commit", "-q", "-m", "odoo"]):
            subprocess.run(["git", "-c", f"safe.directory={odoo}", "-C", str(odoo), *args], check=True,
                           capture_output=True)
        self.ip = start_with_standin(self.ws, self.path, PROJECT)
        self.etc = Etc(self.ws, f"127.0.0.1 localhost\n127.0.0.1 {DB_HOST}.local\n".encode())

    def test(self, *args, cwd=None):
        return self.etc.run(["test", *args], as_user=True, cwd=cwd or self.path)

    def databases(self, part):
        with contextlib.closing(self.pg.connect("postgres")) as conn, conn.cursor() as cur:
            cur.execute("select datname from pg_database where strpos(datname, %s) > 0 order by datname", (part,))
            return [r[0] for r in cur.fetchall()]

    def close(self):
        if instance_exists(PROJECT):
            incus("delete", "--force", PROJECT, check=False)


@pytest.fixture(scope="module")
def project(pg):
    p = OdooTestProject(pg)
    yield p
    p.close()


def test_passing_module_builds_its_template_once_and_keeps_the_database_when_asked(project):
    first = project.test("tgood", "--json")
    assert first.rc == 0, first
    result = json.loads(first.out)
    assert (result["success"], result["tests"], result["failed"], result["errors"]) == (True, 3, 0, 0), result
    assert result["template_built"] is True
    assert "building the template database for base,tdep" in plain(first.err)
    templates = project.databases("_tpl_")
    assert templates == [result["template"]]
    assert project.databases("_test_") == []  # the throw-away database is gone

    second = project.test("tgood", "--json", "--keep-db")
    assert second.rc == 0, second
    again = json.loads(second.out)
    assert again["template_built"] is False and again["template"] == result["template"]
    assert "building the template" not in second.err
    assert project.databases("_tpl_") == templates
    # The kept database has the module installed on top of the template's.
    with contextlib.closing(project.pg.connect(again["database"])) as conn, conn.cursor() as cur:
        cur.execute("select name from ir_module_module where state = 'installed' order by name")
        assert [r[0] for r in cur.fetchall()] == ["base", "tdep", "tgood"]
        cur.execute("select count(*) from x_tdep")
    project.pg.as_superuser(f'drop database "{again["database"]}"')


def test_failures_are_tabled_counted_and_reported_as_junit(project):
    report = project.path / "report.xml"
    r = project.test("tbad", "--junit", str(report))
    assert r.rc == 1, r
    text = plain(r.err)
    rows = [line for line in text.splitlines() if "TestBad" in line]
    assert len(rows) == 2, text
    assert any("test_sum" in row and "FAIL AssertionError: 2 != 3" in row for row in rows), text
    assert any("test_boom" in row and "ERROR ZeroDivisionError: division by zero" in row for row in rows), text
    assert "3 tests, 1 failed, 1 error(s)" in text
    assert r.err_lines[-2] == "1 failed, 1 error(s) of 3 tests", r
    assert r.err_lines[-1] == f"the whole log: {project.path}/.zun/test.log", r
    assert "test_ok" not in text  # passing tests stay out of the table

    suites = ElementTree.parse(report).getroot()
    assert suites.tag == "testsuites"
    (suite,) = suites.findall("testsuite")
    assert (suite.get("name"), suite.get("tests"), suite.get("failures"), suite.get("errors")) == ("tbad", "3", "1", "1")
    cases = {case.get("name"): case for case in suite.findall("testcase")}
    assert set(cases) == {"test_ok", "test_sum", "test_boom"}
    assert cases["test_sum"].find("failure").get("message") == "AssertionError: 2 != 3"
    assert "Traceback (most recent call last):" in cases["test_sum"].find("failure").text
    assert cases["test_boom"].find("error").get("message") == "ZeroDivisionError: division by zero"
    assert cases["test_ok"].find("failure") is None and cases["test_ok"].find("error") is None
    assert project.databases("_test_") == []

    # Odoo's tags select the one passing test.
    only = project.test("tbad", "--tags", "/tbad:TestBad.test_ok", "--json")
    assert only.rc == 0, only
    assert (json.loads(only.out)["tests"], json.loads(only.out)["failures"]) == (1, []), only


@pytest.mark.parametrize("module, verdict", [
    ("tnosuch", "module tnosuch: no such module"),
    ("tbroken", "module tbroken: SyntaxError: '(' was never closed"),
    ("tdemo", "module tdemo: demo data: odoo.tools.convert.ParseError: while parsing demo/demo.xml:3"),
    ("tcrash", "odoo-bin ended with status 1 before its tests finished"),
    ("tnotests", "no test ran"),
])
def test_runs_that_cannot_pass_fail(project, module, verdict):
    r = project.test(module)
    assert r.rc == 1, r
    assert r.err_lines[-2] == verdict, r
    if module == "tcrash":
        # The crash's own traceback is shown, not only its status.
        assert "RuntimeError: registry exploded" in r.err, r
    assert project.databases("_test_") == []


def test_argument_errors_change_nothing(project):
    before = project.databases(PROJECT)
    r = project.test("tgood,foo;rm")
    assert r.rc == 1 and r.err_lines[-1] == 'invalid module name "foo;rm"', r
    r = project.test()
    assert r.rc == 1, r
    assert r.err_lines[-2] == "no module given, and the working directory is not in an add-on", r
    assert project.databases(PROJECT) == before


def test_addon_of_the_working_directory_on_a_terminal_fails_then_passes(project):
    addon = project.path / "addons" / "tbad"
    child = project.etc.spawn(["test", "--junit", "report.xml"], cwd=addon, timeout=180)
    child.expect(r"testing tbad on tshop_local_test_[0-9a-f]{12}")
    child.expect("FAIL AssertionError: 2 != 3")
    child.expect("1 failed, 1 error\\(s\\) of 3 tests")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 1
    # The report lands where the command was given.
    assert ElementTree.parse(addon / "report.xml").getroot().find("testsuite").get("failures") == "1"

    (addon / "tests" / "standin.json").write_text(standin_tests({"test_ok": "pass", "test_sum": "pass",
                                                            "test_boom": "pass"}, cls="TestBad"))
    chown_tree(addon)
    child = project.etc.spawn(["test"], cwd=addon, timeout=180)
    child.expect("using the template database")
    child.expect("3 tests, 0 failed, 0 error\\(s\\)")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0
    # odoo-bin ran beside the service, which still answers.
    wait_for_standin(project.ip, timeout=10)
