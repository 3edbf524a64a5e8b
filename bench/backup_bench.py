#!/usr/bin/python3
"""`zun project backup take` / `restore` beside pg_dump + zip / unzip + psql.

    bench/backup_bench.py <zun-binary> [--size-mb 1024] [--files 10000] [--rounds 3] [--keep]

Runs a private daemon of its own with a bridge (ZUN_BENCH_STATE, default
/var/tmp/zun-bench-backup; ZUN_BENCH_CIDR, default 10.187.48.1/24;
ZUN_BENCH_BRIDGE, default zunbenchbk0), makes the database server of the
end-to-end suite with `zun db reset`, and a project whose database holds
about --size-mb of rows (made on the server with generate_series: an id, a
timestamp and 256 characters of MD5 digests per row, seven of them shared with
the row before, so that the dump deflates about 8 to 1; a primary key) and
whose filestore holds --files files named by their SHA-1 as Odoo names them,
1 to 200 KiB (log-uniform), three in five of random bytes (images, PDFs) and
the rest text. Then, each round, in alternating order:

  take     zun project backup take NAME
           anchor: incus exec <server> -T -- runuser -u postgres -- pg_dump --no-owner DB > dump.sql;
                   zip -r (deflate -6, zip's default) of dump.sql, manifest.json and
                   filestore/ (a symbolic link to the project's filestore, which zip follows)
  restore  zun project backup restore NAME --yes
           anchor: unzip; createdb; psql -X -v ON_ERROR_STOP=1 -c 'SET ROLE <login>' -f - in the
                   server (as zun loads it) fed from dump.sql; the unzipped filestore moved into
                   the project's data directory

zun keeps its ways the anchor has not: it writes and fsyncs the zip under a
temporary name, and a restore loads under a temporary name, swaps databases
and filestores, and drops the old database and filestore.

Prints each round, the medians, the ratios zun / anchor (target: at most 1.0)
and zun's peak resident set (ru_maxrss of the zun process itself, from
/usr/bin/time; target: at most 64 MiB), with the load average at start and
end. Needs root.
"""

import argparse
import hashlib
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

from daemon_bench_env import CACHE, LIB, prepare, private_daemon, summary

HOST = "benchbk"
LOGIN = "odoo"
PASSWORD = "quirtzel"
DB = "bench_local"
ANCHOR_DB = "bench_anchor"
MANIFEST = ('{"odoo_dump": "1", "db_name": "bench_local", "version": "17.0", "version_info": '
            '[17, 0, 0, "final", 0, ""], "major_version": "17.0", "pg_version": "15.0", '
            '"modules": {"base": "17.0.1.3"}}')


def load():
    return Path("/proc/loadavg").read_text().split()[:3]


def in_server(*argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, env=()):
    """A program in the database server's instance as postgres, through the incus client."""
    from conftest import incus_env
    cmd = ["incus", "exec", HOST, "-T"]
    for item in env:
        cmd += ["--env", item]
    cmd += ["--", "runuser", "-u", "postgres", "--", *argv]
    proc = subprocess.run(cmd, env=incus_env(), stdin=stdin, stdout=stdout, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        sys.exit(f"{' '.join(argv[:2])} in {HOST} failed: {proc.stderr.decode(errors='replace')}")
    return proc.stdout


def sql(statement, db="postgres"):
    return in_server("psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", db, "-c",
                     statement).decode().strip()


def fill_database(size_mb):
    sql(f'create database {DB} owner "{LOGIN}"')
    # A row is about 330 bytes on disk with its index entry. Its text shares
    # seven of its eight digests with the row before, so the dump deflates
    # about 8 to 1, near what real dumps do, rather than as random hex.
    rows = size_mb * 1024 * 1024 // 330
    sql(f'set role "{LOGIN}"; create table payload (id bigint primary key, stamp timestamp, body text); '
        "create table ir_module_module (id serial primary key, name varchar, state varchar, "
        "latest_version varchar); insert into ir_module_module (name, state, latest_version) "
        "values ('base', 'installed', '17.0.1.3')", DB)
    step = 500_000
    for start in range(1, rows + 1, step):
        end = min(rows, start + step - 1)
        body = " || ".join(f"md5((g+{k})::text)" for k in range(8))
        sql(f"insert into payload select g, timestamp '2024-01-01' + g * interval '1 second', {body} "
            f"from generate_series({start}, {end}) g", DB)
    sql("vacuum analyze payload", DB)
    return rows


def text_pool(rng, size):
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10)))
             for _ in range(3000)]
    out, total = [], 0
    while total < size:
        line = " ".join(rng.choice(words) for _ in range(rng.randint(5, 15))) + "\n"
        out.append(line)
        total += len(line)
    return "".join(out).encode()


def fill_filestore(store, files):
    """Odoo's layout: <sha1[:2]>/<sha1>. Returns the bytes written."""
    rng = random.Random(1)
    pool = text_pool(rng, 4 << 20)
    total = 0
    for _ in range(files):
        size = int(1024 * (200 ** rng.random()))
        if rng.random() < 0.6:
            blob = os.urandom(size)
        else:
            at = rng.randrange(0, len(pool) - size)
            blob = pool[at:at + size]
        sha = hashlib.sha1(blob).hexdigest()
        path = store / sha[:2] / sha
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(blob)
        total += size
    return total


class Bench:
    def __init__(self, ws, etc, project, work):
        self.ws = ws
        self.etc = etc
        self.project = project
        self.work = work
        self.rss = []

    # zun, as the test account, in the namespace whose /etc names the server.
    def zun(self, *args):
        from conftest import BIN
        out = self.ws.root / "time.out"
        argv = self.etc.argv(["project", "backup", *args], as_user=True)
        at = argv.index(BIN)
        argv[at:at] = ["/usr/bin/time", "-f", "%M", "-o", str(out)]
        began = time.monotonic()
        proc = subprocess.run(argv, env=self.etc.env(), cwd=self.project, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True)
        took = time.monotonic() - began
        if proc.returncode != 0:
            sys.exit(f"zun project backup {' '.join(args)} failed:\n{proc.stdout}{proc.stderr}")
        self.rss.append(int(out.read_text().split()[-1]) / 1024)
        return took

    def zun_take(self, name):
        return self.zun("take", name)

    def zun_restore(self, name):
        took = self.zun("restore", name, "--yes")
        (self.project / ".zun" / "backups" / f"{name}.zip").unlink()
        return took

    def anchor_take(self, name):
        stage = self.work / "stage"
        if stage.exists():
            shutil.rmtree(stage)
        stage.mkdir()
        (stage / "manifest.json").write_text(MANIFEST)
        (stage / "filestore").symlink_to(self.project / "data" / "filestore" / DB)
        archive = self.work / f"{name}.zip"
        began = time.monotonic()
        with open(stage / "dump.sql", "wb") as out:
            in_server("pg_dump", "--no-owner", "--", DB, stdout=out)
        subprocess.run(["zip", "-q", "-r", str(archive), "dump.sql", "manifest.json", "filestore"], cwd=stage,
                       check=True)
        (stage / "dump.sql").unlink()
        took = time.monotonic() - began
        shutil.rmtree(stage)
        return took, archive

    def anchor_restore(self, archive):
        dest = self.work / "unzipped"
        if dest.exists():
            shutil.rmtree(dest)
        target = self.project / "data" / "filestore" / ANCHOR_DB
        began = time.monotonic()
        # Restoring over a copy replaces it, as zun's restore replaces the
        # project's database and filestore: the old ones go within the time.
        in_server("dropdb", "--if-exists", "--", ANCHOR_DB)
        shutil.rmtree(target, ignore_errors=True)
        subprocess.run(["unzip", "-q", str(archive), "-d", str(dest)], check=True)
        in_server("createdb", "-O", LOGIN, "--", ANCHOR_DB)
        with open(dest / "dump.sql", "rb") as dump:
            in_server("psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-c", f'SET ROLE "{LOGIN}"', "-f", "-", "--",
                      ANCHOR_DB, stdin=dump, stdout=subprocess.DEVNULL,
                      env=["PGOPTIONS=--client-min-messages=warning"])
        os.rename(dest / "filestore", target)
        took = time.monotonic() - began
        shutil.rmtree(dest)
        archive.unlink()
        return took

    def seed_anchor(self):
        """A copy of the project's database and filestore for the first
        by-hand restore to replace, as the later rounds replace the last."""
        in_server("createdb", "-O", LOGIN, "-T", DB, "--", ANCHOR_DB)
        shutil.copytree(self.project / "data" / "filestore" / DB, self.project / "data" / "filestore" / ANCHOR_DB)

    def drop_anchor(self):
        sql(f"drop database if exists {ANCHOR_DB}")
        shutil.rmtree(self.project / "data" / "filestore" / ANCHOR_DB, ignore_errors=True)


def check_restored(rows, files, stores):
    """Both restores are whole, not just present."""
    for db in (DB, ANCHOR_DB):
        got = int(sql("select count(*) from payload", db))
        if got != rows:
            sys.exit(f"{db} holds {got} rows after the restore, not {rows}")
    for store in stores:
        got = sum(len(f) for _, _, f in os.walk(store))
        if got != files:
            sys.exit(f"{store} holds {got} files after the restore, not {files}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("zun")
    parser.add_argument("--size-mb", type=int, default=1024)
    parser.add_argument("--files", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--keep", action="store_true", help="leave the daemon's state and the server behind")
    args = parser.parse_args()
    _, state = prepare("backup", args.zun)
    db_images = subprocess.run([str(LIB / "db-image-recipe.sh"), str(CACHE)], check=True,
                               capture_output=True, text=True).stdout.strip()
    cidr = os.environ.get("ZUN_BENCH_CIDR", "10.187.48.1/24")
    bridge = os.environ.get("ZUN_BENCH_BRIDGE", "zunbenchbk0")
    os.environ["ZUN_E2E_CIDR"] = cidr
    loads = [load()]
    with private_daemon(state, cidr=cidr, bridge=bridge) as incus_dir:
        import conftest as e2e
        from dbserver import use_db, wait_ready
        from private_etc import Etc

        e2e.incus("image", "import", f"{db_images}/db.tar.zst", "--alias", "pg-e2e", incus_dir=incus_dir)
        root = e2e.fresh_dir(state / "work" / "bench")
        ws = e2e.Workspace(root)
        ws.socket = incus_dir / "unix.socket"
        ws.write_zun_yaml()
        use_db(ws, HOST, username=LOGIN, password=PASSWORD)
        ws.env_extra["INCUS_DIR"] = str(incus_dir)
        e2e.chown_tree(root)
        began = time.monotonic()
        made = ws.run(["db", "reset", "--yes"], timeout=1200)
        if made.rc != 0:
            sys.exit(f"zun db reset failed: {made}")
        ip = wait_ready(HOST)
        print(f"database server {HOST} ({ip}) in {time.monotonic() - began:.0f}s", flush=True)

        project = ws.make_project("bench", checkout=False)
        ws.instances.clear()
        conf = project / "conf" / "odoo.conf"
        conf.write_text(conf.read_text() + f"db_host = {HOST}\ndb_port = 5432\ndb_user = {LOGIN}\n"
                        f"db_password = {PASSWORD}\ndb_name = {DB}\n")
        began = time.monotonic()
        rows = fill_database(args.size_mb)
        db_bytes = int(sql(f"select pg_database_size('{DB}')"))
        store = project / "data" / "filestore" / DB
        store_bytes = fill_filestore(store, args.files)
        e2e.chown_tree(root)
        etc = Etc(ws, f"127.0.0.1 localhost\n{ip} {HOST}.local\n".encode())
        work = state / "work" / "anchor"
        work.mkdir(parents=True, exist_ok=True)
        print(f"set-up: database {db_bytes / 2**20:.0f} MiB ({rows} rows), filestore {args.files} files "
              f"{store_bytes / 2**20:.0f} MiB, in {time.monotonic() - began:.0f}s", flush=True)

        bench = Bench(ws, etc, project, work)
        bench.seed_anchor()
        times = {key: [] for key in ("zun take", "anchor take", "zun restore", "anchor restore")}
        sizes = {}
        for n in range(args.rounds):
            name = f"bench-{n}"
            zun_first = n % 2 == 0
            if zun_first:
                times["zun take"].append(bench.zun_take(name))
            took, archive = bench.anchor_take(name)
            times["anchor take"].append(took)
            if not zun_first:
                times["zun take"].append(bench.zun_take(name))
            sizes = {"zun": (project / ".zun" / "backups" / f"{name}.zip").stat().st_size,
                     "anchor": archive.stat().st_size}
            if zun_first:
                times["zun restore"].append(bench.zun_restore(name))
            times["anchor restore"].append(bench.anchor_restore(archive))
            if not zun_first:
                times["zun restore"].append(bench.zun_restore(name))
            if n == 0:
                check_restored(rows, args.files, [store, project / "data" / "filestore" / ANCHOR_DB])
            print(f"round {n + 1}: zun take {times['zun take'][-1]:.2f}s, anchor take {times['anchor take'][-1]:.2f}s"
                  f" | zun restore {times['zun restore'][-1]:.2f}s, anchor restore {times['anchor restore'][-1]:.2f}s"
                  f" | load {' '.join(load())}", flush=True)
        bench.drop_anchor()
        loads.append(load())

        print()
        print(f"zip sizes: zun {sizes['zun'] / 2**20:.0f} MiB, anchor {sizes['anchor'] / 2**20:.0f} MiB")
        for key, values in times.items():
            print(summary(key, values))
        for what in ("take", "restore"):
            ratio = statistics.median(times[f"zun {what}"]) / statistics.median(times[f"anchor {what}"])
            print(f"{what}: zun / anchor (medians) {ratio:.2f} (target at most 1.0)")
        print(f"zun peak RSS: {max(bench.rss):.1f} MiB (target at most 64 MiB; "
              f"every run: {', '.join(f'{r:.1f}' for r in bench.rss)})")
        print(f"load average (1, 5, 15 min): start {' '.join(loads[0])}, end {' '.join(loads[1])}")
        if args.keep:
            print(f"kept: project {project}, daemon state {state} (the daemon is stopped)")
        else:
            e2e.incus("delete", "--force", HOST, check=False, incus_dir=incus_dir)
            subprocess.run(["rm", "-rf", "--one-file-system", str(state / "work")], check=False)


if __name__ == "__main__":
    main()
