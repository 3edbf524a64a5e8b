#!/usr/bin/python3
"""`zun query` printing 20,000 records, end to end, beside a python3 client.

    bench/query_bench.py <zun-binary> [rounds]

A private daemon runs one project container from the end-to-end project image
(its stand-in Odoo server answers on port 8069); the project's database, with
20,000 partners, lives on a PostgreSQL server started here on loopback and on
the bridge address. Each round times `zun query res.partner` (all fields, all
records, JSON to standard error) and the anchor: a python3 client making the
same two JSON-RPC calls and printing json.dumps(sort_keys=True, indent=2).
Prints each figure and the ratio zun / python (target: below 1). Needs root.
"""

import json
import subprocess
import sys
import time

from daemon_bench_env import prepare, private_daemon, summary

CIDR = "10.187.47.1/24"
PARTNERS = 20000

ANCHOR = r"""
import json, sys, urllib.request
url, db, password = sys.argv[1:4]
def call(service, method, *args):
    body = json.dumps({"jsonrpc": "2.0", "method": "call", "id": 1,
                       "params": {"service": service, "method": method, "args": list(args)}}).encode()
    req = urllib.request.Request(url, data=body, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as reply:
        return json.loads(reply.read())["result"]
uid = call("common", "login", db, "admin", password)
records = call("object", "execute", db, uid, password, "res.partner", "search_read", [], [], 0, 0)
sys.stdout.write((json.dumps(records, sort_keys=True, indent=2) if records else "null") + "\n")
"""


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    zun = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    images, state = prepare("query", zun)
    import os
    os.environ["ZUN_E2E_CIDR"] = CIDR
    with private_daemon(state, cidr=CIDR, bridge="zunbenchq0") as incus_dir:
        import conftest as e2e
        import odoo_db

        def incus(*args):
            return e2e.incus(*args, incus_dir=incus_dir)

        incus("image", "import", str(images / "project.tar.xz"), "--alias", "odoo-jammy")
        root = e2e.fresh_dir(state / "work" / "bench")
        pg = odoo_db.Server(state / "pg")
        pg.start()
        try:
            dbname = pg.create_odoo_database("qbench_local", partners=PARTNERS,
                                             users={"admin": ("plomb", True)})
            ws = e2e.Workspace(root)
            ws.socket = incus_dir / "unix.socket"
            ws.write_zun_yaml()
            ws.env_extra["INCUS_DIR"] = str(incus_dir)
            project = ws.make_project("qbench")
            (project / "conf" / "odoo.conf").write_text(pg.odoo_conf(dbname))
            e2e.chown_tree(root)
            created = ws.run(["instance", "create"], cwd=project)
            if created.rc != 0:
                sys.exit(f"zun instance create failed:\n{created}")
            incus("start", "qbench")
            ip = ""
            while not ip:
                time.sleep(0.5)
                ip = e2e.ipv4_of(e2e.incus_query("/1.0/instances/qbench/state", incus_dir=incus_dir))
            incus("exec", "qbench", "--", "sh", "-c", f"echo '{odoo_db.GATEWAY} {odoo_db.DB_HOST}' >>/etc/hosts")
            from test_query import wait_for_standin
            wait_for_standin(ip)

            url = f"http://{ip}:8069/jsonrpc"
            zun_times, ref_times = [], []
            for i in range(rounds):
                order = [("zun", None), ("python", None)] if i % 2 == 0 else [("python", None), ("zun", None)]
                for who, _ in order:
                    t = time.monotonic()
                    if who == "zun":
                        r = ws.run(["query", "res.partner"], cwd=project)
                        out = r.out
                        if r.rc != 0:
                            sys.exit(f"zun query failed:\n{r}")
                        zun_times.append(time.monotonic() - t)
                    else:
                        proc = subprocess.run(["/usr/bin/python3", "-c", ANCHOR, url, dbname, "plomb"],
                                              capture_output=True, text=True, check=True)
                        out = proc.stdout
                        ref_times.append(time.monotonic() - t)
                    assert len(json.loads(out)) == PARTNERS + 1, who
            print(summary(f"zun query ({PARTNERS + 1} records)", zun_times))
            print(summary("python3 client + json.dumps", ref_times))
            med = lambda v: sorted(v)[len(v) // 2]  # noqa: E731
            print(f"ratio zun / python (median): {med(zun_times) / med(ref_times):.2f}   "
                  f"(best rounds: {min(zun_times) / min(ref_times):.2f})")
        finally:
            pg.stop()


if __name__ == "__main__":
    main()
