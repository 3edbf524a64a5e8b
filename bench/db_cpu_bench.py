#!/usr/bin/python3
"""A CPU-bound query in the database server on a busy machine, by the
server's CPU allowance.

    bench/db_cpu_bench.py <zun-binary> [rounds] [busy-loops]

Runs a private daemon of its own (ZUN_BENCH_STATE, ZUN_BENCH_CIDR, default
10.187.48.1/24, ZUN_BENCH_BRIDGE, default zunbenchcpu0) with the database
image of the end-to-end suite (the newest built-*/db.tar* in the image cache,
or ZUN_BENCH_DB_IMAGE), makes the server with `zun db reset --yes` from a
zun.yaml whose incus.limit_cpu_allowance is 25, and checks the allowance the
server got. Then it starts `busy-loops` processes that spin on the host
(default: twice the CPUs) and times one query from the host over TCP:

    select count(*) from generate_series(1, 2000000) g where md5(g::text) like 'ab%'

with the server's limits.cpu.allowance set in place to 4% (what db reset gave
before), 25% (the projects' allowance, which it gives now) and unset (the
anchor: a server without a limit). Rounds alternate between the three, so a
change in the machine's load touches each alike. Prints the medians, the
ratios against the anchor and the load average. Needs root.
"""

import contextlib
import glob
import os
import statistics
import subprocess
import sys
import time

from daemon_bench_env import CACHE, prepare, private_daemon, summary

HOST = "benchcpu"
PG_PASSWORD = "pgquirtzel"
QUERY = "select count(*) from generate_series(1, 2000000) g where md5(g::text) like 'ab%'"
SETTINGS = [("4%", "before: 4 %"), ("25%", "now: the projects' 25 %"), (None, "anchor: no limit")]


def db_image():
    chosen = os.environ.get("ZUN_BENCH_DB_IMAGE")
    if chosen:
        return chosen
    found = sorted(glob.glob(str(CACHE / "built-*" / "db.tar*")), key=os.path.getmtime)
    if not found:
        sys.exit(f"no database image in {CACHE}/built-*/: run the end-to-end suite once")
    return found[-1]


@contextlib.contextmanager
def busy_loops(count):
    procs = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        time.sleep(2)  # the load is there before the first round
        yield
    finally:
        for proc in procs:
            proc.kill()
        for proc in procs:
            proc.wait()


def timed_query(ip):
    env = {"PATH": "/usr/bin:/bin", "PGPASSWORD": PG_PASSWORD, "PGSSLMODE": "disable"}
    began = time.monotonic()
    subprocess.run(["psql", "-X", "-A", "-t", "-h", ip, "-U", "postgres", "-d", "postgres", "-c", QUERY],
                   env=env, check=True, capture_output=True, timeout=600, stdin=subprocess.DEVNULL)
    return time.monotonic() - began


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    zun = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    loops = int(sys.argv[3]) if len(sys.argv) > 3 else 2 * (os.cpu_count() or 1)
    _, state = prepare("dbcpu", zun)
    cidr = os.environ.get("ZUN_BENCH_CIDR", "10.187.48.1/24")
    bridge = os.environ.get("ZUN_BENCH_BRIDGE", "zunbenchcpu0")
    with private_daemon(state, cidr=cidr, bridge=bridge) as incus_dir:
        import conftest as e2e
        from dbserver import server_ip, use_db, wait_ready

        def incus(*args):
            return e2e.incus(*args, incus_dir=incus_dir)

        incus("image", "import", db_image(), "--alias", "pg-e2e")
        root = e2e.fresh_dir(state / "work" / "bench")
        ws = e2e.Workspace(root)
        ws.socket = incus_dir / "unix.socket"
        ws.write_zun_yaml()
        use_db(ws, HOST, pg_password=PG_PASSWORD)
        ws.env_extra["INCUS_DIR"] = str(incus_dir)
        e2e.chown_tree(root)
        made = subprocess.run(e2e.as_test_user([e2e.BIN, "db", "reset", "--yes"]), env=ws.env(), cwd=ws.home,
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if made.returncode != 0:
            sys.exit(f"zun db reset failed:\n{made.stderr}")
        given = incus("config", "get", HOST, "limits.cpu.allowance").strip()
        print(f"db reset gave the server limits.cpu.allowance={given or 'unset'} "
              f"(incus.limit_cpu_allowance: 25)", flush=True)

        os.environ["INCUS_DIR"] = str(incus_dir)
        ip = wait_ready(HOST)
        timed_query(ip)  # warm: the first run pays for loading the server's pages
        times = {label: [] for _, label in SETTINGS}
        with busy_loops(loops):
            for n in range(rounds):
                for value, label in SETTINGS:
                    if value is None:
                        incus("config", "unset", HOST, "limits.cpu.allowance")
                    else:
                        incus("config", "set", HOST, f"limits.cpu.allowance={value}")
                    times[label].append(timed_query(ip))
                print(f"round {n + 1}: " + "  ".join(f"{label} {times[label][-1]:6.2f} s" for _, label in SETTINGS)
                      + f"  (load {os.getloadavg()[0]:.1f})", flush=True)

        print()
        print(f"{loops} busy loops on {os.cpu_count()} CPUs; load average {os.getloadavg()[0]:.1f}")
        anchor = statistics.median(times[SETTINGS[-1][1]])
        for _, label in SETTINGS:
            median = statistics.median(times[label])
            print(summary(label, times[label]) + f"   {median / anchor:5.2f}x the anchor")


if __name__ == "__main__":
    main()
