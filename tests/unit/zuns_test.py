"""zuns, the helper inside project instances (templates/images/zuns)."""

import importlib.machinery
import importlib.util
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

ZUNS = Path(__file__).resolve().parents[2] / "templates" / "images" / "zuns"


def load():
    loader = importlib.machinery.SourceFileLoader("zuns", str(ZUNS))
    spec = importlib.util.spec_from_loader("zuns", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


zuns = load()


@pytest.mark.parametrize("conf, expected", [
    (None, zuns.DEFAULT_LOG),
    ("[options]\nlogfile = /opt/odoo/data/odoo.log\n", "/opt/odoo/data/odoo.log"),
    ("[options]\nlogfile = False\n", zuns.DEFAULT_LOG),
    ("[options]\nlogfile =\n", zuns.DEFAULT_LOG),
    ("[options]\ndb_name = shop\n", zuns.DEFAULT_LOG),
    ("logfile = /x\n", zuns.DEFAULT_LOG),  # no section: not a readable conf
    ("[options]\nlogfile = /a\nlogfile = /b\n", "/b"),
])
def test_log_path_follows_odoo_conf(tmp_path, conf, expected):
    path = tmp_path / "odoo.conf"
    if conf is not None:
        path.write_text(conf)
    assert zuns.log_path(str(path)) == expected


@pytest.mark.parametrize("argv", [["zuns"], ["zuns", "nosuch"], ["zuns", "logs", "extra"]])
def test_bad_usage_exits_2_with_a_line_on_stderr(argv, capsys):
    assert zuns.main(argv) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert len(captured.err.splitlines()) == 1


def test_logs_follows_the_log_until_interrupted(tmp_path):
    log = tmp_path / "odoo.log"
    log.write_text("".join(f"old {i}\n" for i in range(150)))
    code = (f"import importlib.machinery, sys; "
            f"m = importlib.machinery.SourceFileLoader('zuns', {str(ZUNS)!r}).load_module(); "
            f"m.log_path = lambda: {str(log)!r}; sys.exit(m.main(['zuns', 'logs']))")
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        first = proc.stdout.readline()
        assert first == "old 50\n"  # the last 100 lines, then what follows
        for _ in range(99):
            proc.stdout.readline()
        with log.open("a") as f:
            f.write("new line\n")
        assert proc.stdout.readline() == "new line\n"
        assert proc.poll() is None  # still following
    finally:
        proc.terminate()
        proc.wait(timeout=10)
