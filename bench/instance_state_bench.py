#!/usr/bin/python3
"""`zun start` / `zun stop` against the incus client on the same instance.

    bench/instance_state_bench.py <zun-binary> [rounds]

Two instances from the same image with the same configuration (the second is
an `incus copy` of the one `zun instance create` made): one driven by zun, the
other by `incus start` followed by polling the state endpoint every 100 ms
until eth0 has an IPv4 address, and by `incus stop`. The order alternates
between rounds. Prints each figure and the ratio zun / incus (target: 1.05 or
less). Needs root; runs a private daemon of its own.

zun's stop asks for a clean shutdown as `incus stop` does (forcing only when
it does not finish in time); `incus stop --force` is shown beside it. Both
clean stops come after the same starts of the round, so that both systems
have finished booting alike. The load average is printed before and after:
the instances' CPU allowance is a share, so a busy machine slows them most.
ZUN_BENCH_CIDR (default 10.187.45.1/24) and ZUN_BENCH_BRIDGE name the
private bridge. zun's start is also split at its output lines: the
state change with its wait ("Starting" to "<name> started") and the SSH set-up
after it (key push, host list, sshconfig).
"""

import os
import statistics
import subprocess
import sys
import time

from daemon_bench_env import prepare, private_daemon, rest_get, summary

HEADER = "prio;host;ip;user;key;port"
# Seconds both instances run before the clean stops.
SETTLE = 3


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    zun = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    images, state = prepare("state", zun)
    with private_daemon(state, cidr=os.environ.get("ZUN_BENCH_CIDR", "10.187.45.1/24")) as incus_dir:
        import conftest as e2e  # reads the environment prepare() set

        def incus(*args):
            return e2e.incus(*args, incus_dir=incus_dir)

        incus("image", "import", str(images / "project.tar.xz"), "--alias", "odoo-jammy")
        root = e2e.fresh_dir(state / "work" / "bench")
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

        def ref_stop_forced():
            began = time.monotonic()
            incus("stop", "--force", "bench-ref")
            return time.monotonic() - began

        phases = {"zun start: state change + wait": [], "zun start: after the wait": []}

        def zun_run(command):
            env = ws.env()
            began = time.monotonic()
            proc = subprocess.Popen(e2e.as_test_user([e2e.BIN, command]), cwd=str(project),
                                    env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            stamps, lines = {}, []
            for line in proc.stderr:
                text = e2e.plain(line).strip()
                lines.append(text)
                stamps.setdefault(text, time.monotonic())
            if proc.wait() != 0:
                sys.exit(f"zun {command} failed:\n" + "\n".join(lines))
            ended = time.monotonic()
            if command == "start" and "bench-zun started" in stamps:
                phases["zun start: state change + wait"].append(
                    stamps["bench-zun started"] - stamps["Starting bench-zun"])
                phases["zun start: after the wait"].append(ended - stamps["bench-zun started"])
            return ended - began

        load_before = f"{os.getloadavg()[0]:.1f}"
        # One unmeasured cycle each: first starts set up the instances' storage.
        zun_run("start"), zun_run("stop"), ref_start(), ref_stop()
        for values in phases.values():
            values.clear()

        figures = {"zun start": [], "incus start + IPv4": [], "zun stop": [], "incus stop": [],
                   "incus stop --force": []}
        for n in range(rounds):
            pairs = [("zun start", lambda: zun_run("start")), ("incus start + IPv4", ref_start)]
            if n % 2:
                pairs.reverse()
            for label, fn in pairs:
                figures[label].append(fn())
            # Both clean shutdowns on instances started in the same pass, in
            # the order they were started, after a pause that lets the one
            # started last finish booting too: a system stopped while still
            # booting has fewer services to stop, which would flatter it.
            time.sleep(SETTLE)
            pairs = [("zun stop", lambda: zun_run("stop")), ("incus stop", ref_stop)]
            if n % 2:
                pairs.reverse()
            for label, fn in pairs:
                figures[label].append(fn())
            # The forced stop, shown beside them, on an extra start of its own.
            ref_start()
            figures["incus stop --force"].append(ref_stop_forced())

        print(f"\ninstance state benchmark: {rounds} rounds, image {images.name}, "
              f"load average {load_before} before, {os.getloadavg()[0]:.1f} after")
        for label, values in {**figures, **phases}.items():
            print(summary(label, values))
        med = {label: statistics.median(values) for label, values in figures.items()}
        for zun_label, ref_label in (("zun start", "incus start + IPv4"),
                                     ("zun stop", "incus stop"),
                                     ("zun stop", "incus stop --force")):
            best = min(figures[zun_label]) / min(figures[ref_label])
            print(f"ratio {zun_label} / {ref_label}: {med[zun_label] / med[ref_label]:.3f} "
                  f"(target <= 1.05; best rounds {best:.3f})")
        incus("delete", "--force", "bench-zun", "bench-ref")


if __name__ == "__main__":
    main()
