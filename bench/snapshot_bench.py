#!/usr/bin/python3
"""`zun project snapshot take` + `restore` beside pg_dump/pg_restore + cp -a.

    bench/snapshot_bench.py <zun-binary> [--size-mb 1024] [--files 10000] [--rounds 2]
    bench/snapshot_bench.py <zun-binary> --keep ...   (leave the server and project for timing by hand)

Starts a private PostgreSQL server on loopback (the Debian postgresql-15
binaries, run as the postgres account), makes a project whose database holds
--size-mb of rows (generate_series, random-looking text, a primary key) and
whose data directory holds --files filestore files of 8 KiB, then times, each
round:

  zun:    zun project snapshot take; zun project snapshot restore --yes
  anchor: pg_dump -Fc; pg_restore into a new database; cp -a of the data
          directory out and back

Prints each figure and the ratio zun / anchor (target: at most 0.2). The
database host zun connects to is db_host + "." + the zun.yaml domain, so
"127.0.0" and "1" make 127.0.0.1 without touching /etc/hosts. Needs root.
"""

import argparse
import os
import pwd
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

PG_BIN = Path("/usr/lib/postgresql/15/bin")
ROLE = "bench"
DB = "bench_local"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def as_postgres(*argv, **kw):
    return subprocess.run(["runuser", "-u", "postgres", "--", *argv], check=True, capture_output=True, text=True,
                          **kw)


class Server:
    def __init__(self, root):
        self.root = root
        self.port = free_port()

    def start(self):
        pg = pwd.getpwnam("postgres")
        self.root.mkdir(parents=True)
        os.chown(self.root, pg.pw_uid, pg.pw_gid)
        as_postgres(str(PG_BIN / "initdb"), "-D", str(self.root / "data"), "-U", "postgres", "-A", "trust",
                    "--locale=C.UTF-8", "-E", "UTF8")
        as_postgres(str(PG_BIN / "pg_ctl"), "-D", str(self.root / "data"), "-l", str(self.root / "log"), "-w",
                    "-o", f"-p {self.port} -k {self.root} -c listen_addresses=127.0.0.1 -c shared_buffers=256MB",
                    "start")
        self.psql("postgres", f"create role {ROLE} login createdb")

    def stop(self):
        subprocess.run(["runuser", "-u", "postgres", "--", str(PG_BIN / "pg_ctl"), "-D", str(self.root / "data"),
                        "-m", "fast", "-w", "stop"], capture_output=True)

    def psql(self, db, sql):
        subprocess.run([str(PG_BIN / "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                        str(self.port), "-U", ROLE if db != "postgres" else "postgres", "-d", db, "-c", sql],
                       check=True, capture_output=True)

    def tool(self, name, *args):
        return [str(PG_BIN / name), "-h", "127.0.0.1", "-p", str(self.port), "-U", ROLE, *args]


def fill(server, project, size_mb, files):
    server.psql("postgres", f"create database {DB} owner {ROLE}")
    # About 300 bytes a row of text that does not compress.
    rows = size_mb * 1024 * 1024 // 330
    server.psql(DB, "create table payload (id bigint primary key, body text)")
    step = 500_000
    for start in range(1, rows + 1, step):
        end = min(rows, start + step - 1)
        server.psql(DB, "insert into payload select g, md5(g::text) || md5((g+1)::text) || md5((g+2)::text) || "
                        "md5((g+3)::text) || md5((g+4)::text) || md5((g+5)::text) || md5((g+6)::text) || "
                        f"md5((g+7)::text) from generate_series({start}, {end}) g")
    server.psql(DB, "vacuum analyze payload")
    store = project / "data" / "filestore" / DB
    for i in range(files):
        blob = os.urandom(8192)
        name = f"{i:040x}"
        path = store / name[-2:] / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(blob)


def timed(argv, **kw):
    began = time.monotonic()
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)
    return time.monotonic() - began


def zun_round(zun, project, env, n):
    name = f"bench-{n}"
    take = timed([zun, "project", "snapshot", "take", name], cwd=project, env=env)
    restore = timed([zun, "project", "snapshot", "restore", name, "--yes"], cwd=project, env=env)
    timed([zun, "project", "snapshot", "delete", name], cwd=project, env=env)
    return take, restore


def anchor_round(server, project, work):
    dump = work / "bench.dump"
    copy = work / "data-copy"
    began = time.monotonic()
    subprocess.run(server.tool("pg_dump", "-Fc", "-f", str(dump), DB), check=True)
    subprocess.run(["cp", "-a", str(project / "data"), str(copy)], check=True)
    save = time.monotonic() - began
    began = time.monotonic()
    server.psql("postgres", f"drop database if exists {DB}_restored")
    server.psql("postgres", f"create database {DB}_restored owner {ROLE}")
    subprocess.run(server.tool("pg_restore", "-d", f"{DB}_restored", str(dump)), check=True)
    restored = work / "data-restored"
    subprocess.run(["cp", "-a", str(copy), str(restored)], check=True)
    back = time.monotonic() - began
    shutil.rmtree(copy)
    shutil.rmtree(restored)
    dump.unlink()
    server.psql("postgres", f"drop database {DB}_restored")
    return save, back


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("zun")
    parser.add_argument("--size-mb", type=int, default=1024)
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--work", default="/var/tmp/zun-snapshot-bench")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: the benchmark starts its own PostgreSQL server as the postgres account")
    zun = str(Path(args.zun).resolve())
    work = Path(args.work)
    if work.exists():
        subprocess.run(["runuser", "-u", "postgres", "--", str(PG_BIN / "pg_ctl"), "-D", str(work / "pg" / "data"),
                        "-m", "immediate", "-w", "stop"], capture_output=True)
        shutil.rmtree(work)
    work.mkdir(parents=True)
    server = Server(work / "pg")
    server.start()
    try:
        project = work / "projects" / "bench"
        (project / "conf").mkdir(parents=True)
        (work / "config" / "zun").mkdir(parents=True)
        (work / "config" / "zun" / "zun.yaml").write_text(
            f"dirs:\n    repo: {work / 'repos'}\n    project: {work / 'projects'}\nsystem:\n    domain: \"1\"\n")
        (project / "conf" / "odoo.conf").write_text(
            f"[options]\ndb_host = 127.0.0\ndb_port = {server.port}\ndb_user = {ROLE}\ndb_password = x\n"
            f"db_name = {DB}\n")
        began = time.monotonic()
        fill(server, project, args.size_mb, args.files)
        size = subprocess.run(server.tool("psql", "-XAtc", f"select pg_database_size('{DB}')", DB), check=True,
                              capture_output=True, text=True).stdout.strip()
        print(f"set-up: database {int(size) / 2**20:.0f} MiB, {args.files} files, in {time.monotonic() - began:.0f}s")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(work), "XDG_CONFIG_HOME": str(work / "config"),
               "NO_COLOR": "1"}
        zun_times, anchor_times = [], []
        for n in range(args.rounds):
            zun_times.append(zun_round(zun, project, env, n))
            anchor_times.append(anchor_round(server, project, work))
            z, a = zun_times[-1], anchor_times[-1]
            print(f"round {n + 1}: zun take {z[0]:.2f}s restore {z[1]:.2f}s | "
                  f"pg_dump+cp {a[0]:.2f}s pg_restore+cp {a[1]:.2f}s")
        best_zun = min(sum(t) for t in zun_times)
        best_anchor = min(sum(t) for t in anchor_times)
        print(f"zun snapshot take + restore: {best_zun:.2f}s (best of {args.rounds})")
        print(f"pg_dump -Fc + pg_restore + cp -a out and back: {best_anchor:.2f}s (best of {args.rounds})")
        print(f"ratio zun / anchor: {best_zun / best_anchor:.3f} (target at most 0.2)")
        if args.keep:
            print(f"kept: project {project}, XDG_CONFIG_HOME={work / 'config'}, server port {server.port}")
    finally:
        if not args.keep:
            server.stop()
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
