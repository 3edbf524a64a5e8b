#!/usr/bin/python3
"""`zun start` / `zun stop` against the incus client on the same instance.

    bench/instance_state_bench.py <zun-binary> [rounds]

Two instances from the same image with the same configuration (the second is
an `incus copy` of the one `zun instance create` made): one driven by zun, the
other by `incus start` followed by polling the state endpoint every 100 ms
until eth0 has an IPv4 address, and `incus stop`. The order alternates
between rounds. Prints each figure and the ratio zun / incus (target: 1.05 or
less). Needs root; runs a private daemon of its own.
"""

import statistics
import subprocess
import sys
import time

from daemon_bench_env import prepare, private_daemon, rest_get, summary

HEADER = "prio;host;ip;user;key;port"


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    zun = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    images, state = prepare("state", zun)
    with private_daemon(state, cidr="10.187.45.1/24") as incus_dir:
        import conftest as e2e  # reads the environment prepare() set

        def incus(*args):
            return e2e.incus(*args, incus_dir=incus_dir)

        incus("image", "import", str(images / "project.tar.xz"), "--alias", "odoo-jammy")
        root = state / "work" / "bench"
        subprocess.run(["rm", "-rf", "--one-file-system", str(root)], check=True)
        root.mkdir(parents=True)
        root.chmod(0o755)
        ws = e2e.Workspace(root)
        ws.socket = incus_dir / "unix.socket"
        ws.write_zun_yaml()
        ws.env_extra["INCUS_DIR"] = str(incus_dir)
        project = ws.make_project("bench-zun")
        ws.make_ssh_key()
        ws.write_host_list([HEADER])
        e2e.chown_tree(root)
        created = ws.run(["instance", "create"], cwd=project)
        if created.rc != 0:
            sys.exit(f"zun instance create failed:\n{created}")
        incus("copy", "bench-zun", "bench-ref")

        def ref_start():
            began = time.monotonic()
            incus("start", "bench-ref")
            while True:
                st = rest_get(incus_dir, "/1.0/instances/bench-ref/state")
                if e2e.ipv4_of(st):
                    return time.monotonic() - began
                time.sleep(0.1)

        def ref_stop():
            began = time.monotonic()
            incus("stop", "bench-ref")
            return time.monotonic() - began

        def zun_run(command):
            r = ws.run([command], cwd=project)
            if r.rc != 0:
                sys.exit(f"zun {command} failed:\n{r}")
            return r.seconds

        # One unmeasured cycle each: first starts set up the instances' storage.
        zun_run("start"), zun_run("stop"), ref_start(), ref_stop()

        figures = {"zun start": [], "incus start + IPv4": [], "zun stop": [], "incus stop": []}
        for n in range(rounds):
            pairs = [("zun start", lambda: zun_run("start")), ("incus start + IPv4", ref_start)]
            if n % 2:
                pairs.reverse()
            for label, fn in pairs:
                figures[label].append(fn())
            pairs = [("zun stop", lambda: zun_run("stop")), ("incus stop", ref_stop)]
            if n % 2:
                pairs.reverse()
            for label, fn in pairs:
                figures[label].append(fn())

        print(f"\ninstance state benchmark: {rounds} rounds, image {images.name}")
        for label, values in figures.items():
            print(summary(label, values))
        for what in ("start", "stop"):
            zun_med = statistics.median(figures[f"zun {what}"])
            ref_label = "incus start + IPv4" if what == "start" else "incus stop"
            ref_med = statistics.median(figures[ref_label])
            print(f"ratio zun {what} / {ref_label}: {zun_med / ref_med:.3f} (target <= 1.05)")
        incus("delete", "--force", "bench-zun", "bench-ref")


if __name__ == "__main__":
    main()
