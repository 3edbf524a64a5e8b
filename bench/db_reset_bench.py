#!/usr/bin/python3
"""Wall time of `zun db reset --yes` on the end-to-end database image, by phase.

    bench/db_reset_bench.py <zun-binary> [rounds]

Runs a private daemon of its own with a bridge (ZUN_BENCH_CIDR, default
10.187.46.1/24, bridge ZUN_BENCH_BRIDGE, default zunbenchdb0). The first
round finds no server; every later one replaces the running server of the
round before. Each line zun prints is timestamped as it arrives, which splits
a round into:
  destroy     "Destroy Database Instance" up to "Create Database Instance"
  create      up to zun's first wait line (instance created, start sent)
  start+ready up to "Setup User Roles" (running, address, pg_isready)
  statements  up to "Restart PostgreSQL instance" (the eight psql runs)
  restart     up to the end (stop, start, pg_isready)
Target: 12 s or less for a whole round, where five fixed 5-second pauses
alone took 25 s. Needs root.

The server is created with a CPU allowance of 4%, which the daemon turns
into a CPU share (cgroup v1 cpu.shares 40 against 1024 for an ordinary host
process): on an idle machine it does not matter, on a busy one the server
gets a small fraction of a core, and its boots and psql runs take many times
longer. Each round therefore prints the load average and the share seen on
the server's cgroup.
"""

import os
import selectors
import statistics
import subprocess
import sys
import time

from daemon_bench_env import CACHE, LIB, prepare, private_daemon, summary

HOST = "benchdb"
PHASES = [
    ("destroy", "Destroy Database Instance"),
    ("create", "Create Database Instance"),
    ("start+ready", "Waiting for instance"),
    ("statements", "Setup User Roles"),
    ("restart", "Restart PostgreSQL instance"),
]


def timed_run(argv, env, cwd):
    """Runs argv; returns (seconds, exit status, [(seconds since start, stderr line)])."""
    began = time.monotonic()
    proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    lines, pending = [], b""
    sel = selectors.DefaultSelector()
    sel.register(proc.stderr, selectors.EVENT_READ)
    while True:
        sel.select()
        chunk = os.read(proc.stderr.fileno(), 65536)
        if not chunk:
            break
        pending += chunk
        while b"\n" in pending:
            line, pending = pending.split(b"\n", 1)
            lines.append((time.monotonic() - began, line.decode(errors="replace")))
    status = proc.wait()
    return time.monotonic() - began, status, lines


def cpu_share(name):
    """The CPU weight of the instance's cgroup, as the kernel applies it."""
    for path in (f"/sys/fs/cgroup/cpu/lxc.payload.{name}/cpu.shares",
                 f"/sys/fs/cgroup/lxc.payload.{name}/cpu.weight"):
        try:
            with open(path) as f:
                return f"{path.rsplit('/', 1)[-1]} {f.read().strip()}"
        except OSError:
            continue
    return "unknown"


def phases(total, lines):
    """Seconds of each phase, from the first line that starts it."""
    from conftest import plain
    marks = []
    for name, prefix in PHASES:
        at = next((t for t, line in lines if plain(line).strip().startswith(prefix)
                   and all(t >= m for _, m in marks)), None)
        if at is None:
            return None
        marks.append((name, at))
    marks.append(("end", total))
    return {name: marks[i + 1][1] - at for i, (name, at) in enumerate(marks[:-1])}


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    zun = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    _, state = prepare("dbreset", zun)
    db_images = subprocess.run([str(LIB / "db-image-recipe.sh"), str(CACHE)], check=True,
                               capture_output=True, text=True).stdout.strip()
    cidr = os.environ.get("ZUN_BENCH_CIDR", "10.187.46.1/24")
    bridge = os.environ.get("ZUN_BENCH_BRIDGE", "zunbenchdb0")
    with private_daemon(state, cidr=cidr, bridge=bridge) as incus_dir:
        import conftest as e2e
        from dbserver import use_db

        e2e.incus("image", "import", f"{db_images}/db.tar.zst", "--alias", "pg-e2e", incus_dir=incus_dir)
        root = e2e.fresh_dir(state / "work" / "bench")
        ws = e2e.Workspace(root)
        ws.socket = incus_dir / "unix.socket"
        ws.write_zun_yaml()
        use_db(ws, HOST)
        ws.env_extra["INCUS_DIR"] = str(incus_dir)
        e2e.chown_tree(root)

        totals, split = [], {name: [] for name, _ in PHASES}
        for n in range(rounds):
            argv = e2e.as_test_user([e2e.BIN, "db", "reset", "--yes"])
            total, status, lines = timed_run(argv, ws.env(), ws.home)
            if status != 0:
                sys.exit(f"round {n + 1}: zun db reset failed ({status}):\n"
                         + "\n".join(line for _, line in lines))
            load = os.getloadavg()[0]
            parts = phases(total, lines)
            if parts is None:
                sys.exit("unexpected output:\n" + "\n".join(line for _, line in lines))
            print(f"round {n + 1}: {total:6.2f} s  " +
                  "  ".join(f"{name} {parts[name]:5.2f}" for name, _ in PHASES) +
                  f"  (load {load:.1f}, cpu share {cpu_share(HOST)})", flush=True)
            totals.append(total)
            for name, _ in PHASES:
                split[name].append(parts[name])

        print()
        print(summary("db reset (whole run)", totals))
        for name, _ in PHASES:
            print(summary(f"  {name}", split[name]))
        median = statistics.median(totals)
        print(f"\nmedian {median:.2f} s against the target of 12 s: {median / 12:.2f}x; "
              f"the five fixed pauses alone were 25 s ({median / 25:.2f}x)")


if __name__ == "__main__":
    main()
