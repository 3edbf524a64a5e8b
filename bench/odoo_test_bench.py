#!/usr/bin/python3
"""`zun test` of a small add-on from a warm template, against the same by hand.

    bench/odoo_test_bench.py <zun-binary> [rounds]

A private daemon runs one project container of the end-to-end project image
(built by zun, as the suite's; the fake checkout's odoo-bin is the stand-in
Odoo), the project's databases live on a PostgreSQL server started here on
loopback and on the bridge address. The add-on under test (tgood of
tests/e2e/test_odoo_test.py: one dependency, three tests) has its template
built once before the rounds.

  A  `zun test tgood` as the developer runs it (the template copied with
     CREATE DATABASE ... TEMPLATE, odoo-bin -i tgood --test-enable in the
     container, the database dropped afterwards);
  B  by hand in the container: odoo-bin -d <new database> -i tgood
     --test-enable --stop-after-init on an empty database (odoo-bin creates
     it, as Odoo's own does, and installs base and the dependency first).

The whole runs are timed by farm-bench (A against B, pair by pair); then, in
rounds of their own, the time to the first test of each (zun's from its
--json figures, counted from the start of the command's handler; by hand
from the start of `incus exec` to the first "Starting" line of the log) and
zun's throw-away database creation. Targets: the database ready in under 1 s, the
whole run at most 0.5x by hand. Needs root.
"""

import json
import os
import shlex
import statistics
import subprocess
import sys
import time
from pathlib import Path

from daemon_bench_env import CACHE, E2E, LIB, TEST_USER, private_daemon, summary

CIDR = "10.187.49.1/24"
BRIDGE = os.environ.get("ZUN_BENCH_BRIDGE", "zunbencht0")


def prepare(zun):
    if os.geteuid() != 0:
        sys.exit("the benchmark must run as root")
    base = subprocess.run([str(LIB / "base-image.sh"), str(CACHE)], check=True, capture_output=True,
                          text=True).stdout.strip().splitlines()[-1]
    uid = subprocess.run([str(LIB / "testuser.sh"), TEST_USER], check=True, capture_output=True,
                         text=True).stdout.strip()
    state = Path(os.environ.get("ZUN_BENCH_STATE", "/var/tmp/zun-bench-odoo-test"))
    os.environ.update(ZUN_E2E_BIN=str(Path(zun).resolve()), ZUN_E2E_STATE=str(state), ZUN_E2E_USER=TEST_USER,
                      ZUN_E2E_UID=uid, ZUN_E2E_CIDR=CIDR)
    sys.path.insert(0, str(E2E))
    return base, state


def wrapper(path, env, argv, cwd):
    """A script farm-bench can start: `argv` in `cwd` with exactly `env`."""
    assignments = " ".join(shlex.quote(f"{k}={v}") for k, v in env.items())
    path.write_text(f"#!/bin/sh\ncd {shlex.quote(str(cwd))} || exit 1\n"
                    f"exec env -i {assignments} {' '.join(shlex.quote(a) for a in argv)} \"$@\"\n")
    path.chmod(0o755)
    return path


def first_line_time(argv, env, marker):
    """Seconds from the start of `argv` to its first output line holding `marker`."""
    began = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            stdin=subprocess.DEVNULL)
    first = None
    for line in proc.stdout:
        if first is None and marker in line:
            first = time.monotonic() - began
    rc = proc.wait()
    if rc != 0 or first is None:
        sys.exit(f"{argv[0]} failed (exit {rc}) or printed no {marker!r}")
    return first


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    zun = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    base, state = prepare(zun)
    with private_daemon(state, cidr=CIDR, bridge=BRIDGE) as incus_dir:
        os.environ["INCUS_DIR"] = str(incus_dir)
        subprocess.run([str(LIB / "zun-images.sh"), str(Path(zun).resolve()), str(state), str(CACHE), base,
                        CIDR.split("/")[0]], check=True, stdin=subprocess.DEVNULL)
        import conftest as e2e
        import odoo_db
        import test_odoo_test

        e2e.fresh_dir(state / "work")
        pg = odoo_db.Server(state / "pg")
        pg.start()
        project = None
        try:
            project = test_odoo_test.OdooTestProject(pg)
            warm = project.test("tgood")
            if warm.rc != 0:
                sys.exit(f"the warm-up run failed:\n{warm}")
            odoo_id = e2e.exec_in(test_odoo_test.PROJECT, "id", "-u", "odoo").strip()
            zun_env = project.etc.env()
            a = wrapper(state / "zun-test.sh", zun_env, project.etc.argv(["test", "tgood"], as_user=True),
                        project.path)
            by_hand = ["incus", "exec", test_odoo_test.PROJECT, "--user", odoo_id, "--group", odoo_id, "--cwd",
                       "/opt/odoo", "--", "sh", "-c",
                       'exec /opt/odoo/odoo/odoo-bin -c /opt/odoo/conf/odoo.conf -d "hand_$(date +%s%N)" '
                       "-i tgood --test-enable --stop-after-init --no-http"]
            hand_env = {"PATH": "/usr/bin:/bin", "INCUS_DIR": str(incus_dir), "HOME": "/root"}
            b = wrapper(state / "by-hand.sh", hand_env, by_hand, "/")

            print("# whole runs, farm-bench (A: zun test, B: by hand)", flush=True)
            subprocess.run(["farm-bench", "-n", str(rounds), "--timeout", "1200", "--vs", str(b), "--", str(a)],
                           check=False)

            ready, zun_first, zun_whole, hand_first = [], [], [], []
            for _ in range(rounds):
                began = time.monotonic()
                run = subprocess.run([str(a), "--json"], capture_output=True, text=True)
                whole = time.monotonic() - began
                if run.returncode != 0:
                    sys.exit(f"zun test failed:\n{run.stderr}")
                figures = json.loads(run.stdout)
                ready.append(figures["database_ready_seconds"])
                # From the start of the command's handler: zun's own start-up
                # before it (a few milliseconds) is not in it.
                zun_first.append(figures["first_test_seconds"])
                zun_whole.append(whole)
                hand_first.append(first_line_time([str(b)], None, " Starting "))
            print(summary("zun: throw-away database ready", ready))
            print(summary("zun: first test", zun_first))
            print(summary("zun: whole run", zun_whole))
            print(summary("by hand: first test", hand_first))
            print(f"database ready median {statistics.median(ready):.3f} s (target < 1 s)")
            print(f"ratio first test zun / by hand (median): "
                  f"{statistics.median(zun_first) / statistics.median(hand_first):.2f}")
        finally:
            if project is not None:
                project.close()
            pg.stop()


if __name__ == "__main__":
    main()
