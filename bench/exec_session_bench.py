#!/usr/bin/python3
"""Sessions inside a container: zun against the incus client, same instance.

    bench/exec_session_bench.py <zun-binary> [rounds]

Figures, each as the median of the rounds (order alternating between rounds):
  stream     256 MiB out of the container to /dev/null on the host:
             `zun exec -T` (a login shell reading `head -c ...` from its
             standard input) against `incus exec <name> -- head -c ...`;
             throughput ratio zun / incus (target: 0.95 or more), and the
             CPU seconds each client spends on it (the three parties share
             the cores, so a client's CPU is the steadier figure).
  keystroke  500 single bytes typed on a pseudo-terminal and echoed back by
             `cat` inside (remote terminal with -echo -icanon): median round
             trip, zun exec against `incus exec -t` (target: 1.05x or less).
  ps         `zun ps` with 20 instances (10 of them projects, 5 of those
             running) against `incus list -c ns4 -f csv` (target: 0.5x or less),
             both as the test user; and the daemon's own time for the requests
             of `zun ps`, asked from a bare socket client, against the same.
  peak RSS   of zun during the 256 MiB stream (target: 16 MiB or less).
Needs root; runs a private daemon of its own (ZUN_BENCH_STATE, ZUN_BENCH_BRIDGE
and ZUN_BENCH_CIDR move its state directory, bridge and address).
"""

import os
import pty
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from daemon_bench_env import prepare, private_daemon, summary

STREAM_BYTES = 256 << 20
KEYSTROKES = 500
NAME = "bench-exec"


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    zun = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    images, state = prepare("exec", zun)
    with private_daemon(state, cidr=os.environ.get("ZUN_BENCH_CIDR", "10.187.46.1/24"),
                         bridge=os.environ.get("ZUN_BENCH_BRIDGE", "zunbenchex0")) as incus_dir:
        import conftest as e2e  # reads the environment prepare() set

        def incus(*args, **kw):
            return e2e.incus(*args, incus_dir=incus_dir, **kw)

        incus("image", "import", str(images / "project.tar.xz"), "--alias", "odoo-jammy")
        root = e2e.fresh_dir(state / "work" / "bench")
        ws = e2e.Workspace(root)
        ws.socket = incus_dir / "unix.socket"
        ws.write_zun_yaml()
        ws.env_extra["INCUS_DIR"] = str(incus_dir)
        project = ws.make_project(NAME, checkout=False)
        e2e.chown_tree(root)
        incus("launch", "odoo-jammy", NAME)
        wait_ipv4(incus, NAME)
        env = ws.env()
        env["TERM"] = "xterm"
        incus_env = e2e.incus_env(incus_dir)

        stream = {"zun": [], "incus": []}
        cpu = {"zun": [], "incus": []}
        rss = []
        zun_stream = e2e.as_test_user([zun, "exec", "-T"])
        incus_stream = ["incus", "exec", NAME, "--", "head", "-c", str(STREAM_BYTES), "/dev/zero"]
        script = f"head -c {STREAM_BYTES} /dev/zero\n".encode()
        for i in range(rounds):
            for which in (["zun", "incus"] if i % 2 == 0 else ["incus", "zun"]):
                if which == "zun":
                    seconds, peak, used = timed(zun_stream, project, env, script)
                    rss.append(peak / 1024)
                else:
                    seconds, _, used = timed(incus_stream, project, incus_env, b"")
                stream[which].append(STREAM_BYTES / seconds / (1 << 20))
                cpu[which].append(used)
        print(summary("stream zun exec -T (MiB/s)", stream["zun"], "MiB/s"))
        print(summary("stream incus exec (MiB/s)", stream["incus"], "MiB/s"))
        print(f"stream throughput ratio zun/incus: "
              f"{statistics.median(stream['zun']) / statistics.median(stream['incus']):.3f} (target >= 0.95)")
        print(summary("stream CPU of zun exec -T", cpu["zun"]))
        print(summary("stream CPU of incus exec", cpu["incus"]))
        print(summary("peak RSS of zun exec -T (MiB)", rss, "MiB"))

        keys = {"zun": [], "incus": []}
        zun_pty = e2e.as_test_user([zun, "exec"])
        incus_pty = ["incus", "exec", "-t", NAME, "--", "sh", "-c", "stty -echo -icanon; echo READY; exec cat"]
        for i in range(max(1, rounds // 2)):
            for which in (["zun", "incus"] if i % 2 == 0 else ["incus", "zun"]):
                if which == "zun":
                    keys["zun"].extend(keystrokes(zun_pty, project, env, login=True))
                else:
                    keys["incus"].extend(keystrokes(incus_pty, project, incus_env, login=False))
        zk, ik = statistics.median(keys["zun"]), statistics.median(keys["incus"])
        print(f"keystroke round trip median: zun {zk * 1000:.3f} ms, incus exec -t {ik * 1000:.3f} ms, "
              f"ratio {zk / ik:.3f} (target <= 1.05)")

        for n in range(19):
            name = f"bench-other-{n}"
            incus("init", "odoo-jammy", name)
            if n < 9:
                ws.make_project(name, checkout=False)
            if n < 4:
                incus("start", name)
        for n in range(4):
            wait_ipv4(incus, f"bench-other-{n}")
            settle(incus, f"bench-other-{n}")
        e2e.chown_tree(root)
        ps = {"zun": [], "incus": []}
        # Both run as the same user through the same wrapper: the start of
        # setpriv is then on both sides of the ratio.
        zun_ps = e2e.as_test_user([zun, "ps"])
        incus_list = e2e.as_test_user(["incus", "list", "-c", "ns4", "-f", "csv"])
        timed(incus_list, ws.home, env, b"")  # the client writes its first configuration here
        for i in range(rounds * 2):
            for which in (["zun", "incus"] if i % 2 == 0 else ["incus", "zun"]):
                seconds, _, _ = timed(zun_ps if which == "zun" else incus_list, ws.home, env, b"")
                ps[which].append(seconds)
        print(summary("zun ps (20 instances)", ps["zun"]))
        print(summary("incus list -c ns4 -f csv", ps["incus"]))
        print(f"ps ratio zun/incus: {statistics.median(ps['zun']) / statistics.median(ps['incus']):.3f} "
              f"(target <= 0.5)")
        # What the daemon alone takes for the requests zun ps makes, asked by
        # a client that costs next to nothing: the floor under any ps built
        # on the listing and the states of the running project instances.
        # Together with the start of a program that does nothing, through the
        # same wrapper, that is the least a ps program can take here.
        socket_path = str(incus_dir / "unix.socket")
        running = [NAME] + [f"bench-other-{n}" for n in range(4)]
        noop = e2e.as_test_user(["/bin/true"])
        floor = {"daemon": [], "noop": []}
        for _ in range(rounds * 2):
            floor["daemon"].append(daemon_requests(socket_path, running))
            floor["noop"].append(timed(noop, ws.home, env, b"")[0])
        least = statistics.median(floor["daemon"]) + statistics.median(floor["noop"])
        print(summary("daemon alone: listing, then states", floor["daemon"]))
        print(summary("a program doing nothing", floor["noop"]))
        print(f"least a ps can take: {least:.3f} s, {least / statistics.median(ps['incus']):.3f} of incus list")


def settle(incus, name):
    """Waits for the instance's boot to end: services still starting inside
    the containers would share the cores with the daemon while ps is timed."""
    incus("exec", name, "--", "systemctl", "is-system-running", "--wait", check=False, timeout=120)


def daemon_requests(socket_path, running):
    """Seconds for GET /1.0/instances?recursion=1 and then, all at once on
    connections of their own, GET /1.0/instances/<name>/state of `running`."""
    began = time.monotonic()
    exchange(socket_path, ["/1.0/instances?recursion=1"])
    exchange(socket_path, [f"/1.0/instances/{name}/state" for name in running])
    return time.monotonic() - began


def exchange(socket_path, targets):
    """Sends each GET on a connection of its own and reads every answer to
    its end (the daemon closes after answering)."""
    waiting = {}
    for target in targets:
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn.connect(socket_path)
        conn.sendall(f"GET {target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n".encode())
        waiting[conn.fileno()] = conn
    poller = select.poll()
    for fd in waiting:
        poller.register(fd, select.POLLIN)
    while waiting:
        for fd, _ in poller.poll():
            if not waiting[fd].recv(1 << 16):
                poller.unregister(fd)
                waiting.pop(fd).close()


def wait_ipv4(incus, name, timeout=120):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if "." in incus("list", "-c", "4", "-f", "csv", name):
            return
        time.sleep(0.5)
    sys.exit(f"{name} got no address")


def timed(argv, cwd, env, stdin_bytes):
    """Wall seconds of one run with its output thrown away, the peak RSS
    (KiB) of the program it ends up running (0 when not seen) and its CPU
    seconds (user and system)."""
    with tempfile.TemporaryFile() as errors:
        began = time.monotonic()
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=errors)
        program = argv[argv.index("--") + 1] if argv[0] == "setpriv" else argv[0]
        peak = PeakWatcher(proc.pid, os.path.realpath(program))
        proc.stdin.write(stdin_bytes)
        proc.stdin.close()
        _, status, usage = os.wait4(proc.pid, 0)
        seconds = time.monotonic() - began
        peak.stop()
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            errors.seek(0)
            sys.exit(f"{argv} failed: {errors.read().decode(errors='replace')}")
    return seconds, peak.kib, usage.ru_utime + usage.ru_stime


class PeakWatcher:
    """The child's VmHWM, read every 10 ms while it runs `program`. Not the
    rusage of wait4: that counts the high-water mark from before the exec, i.e.
    the memory of this Python process that the child was forked from."""

    def __init__(self, pid, program):
        self.pid, self.program, self.kib = pid, program, 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def watch(self):
        while not self.done.wait(0.01):
            try:
                if os.readlink(f"/proc/{self.pid}/exe") != self.program:
                    continue
                with open(f"/proc/{self.pid}/status") as status:
                    for line in status:
                        if line.startswith("VmHWM:"):
                            self.kib = max(self.kib, int(line.split()[1]))
            except OSError:
                continue

    def stop(self):
        self.done.set()
        self.thread.join()


def read_until(fd, marker, timeout=30):
    seen = b""
    deadline = time.monotonic() + timeout
    while marker not in seen:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise AssertionError(f"no {marker!r} in {seen[-200:]!r}")
        seen += os.read(fd, 65536)
    return seen


def keystrokes(argv, cwd, env, login):
    """Round trips of single bytes through `cat` on a remote terminal."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(cwd)
        os.execvpe(argv[0], argv, env)
    try:
        if login:
            time.sleep(1)
            os.write(fd, b"stty -echo -icanon; echo READY; exec cat\r")
        read_until(fd, b"READY\r\n")
        times = []
        for i in range(KEYSTROKES):
            byte = bytes([ord("a") + i % 26])
            began = time.perf_counter()
            os.write(fd, byte)
            read_until(fd, byte)
            times.append(time.perf_counter() - began)
        os.write(fd, b"\x04")
        return times
    finally:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
        os.close(fd)


if __name__ == "__main__":
    main()
