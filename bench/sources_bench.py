#!/usr/bin/python3
"""Adding a second Odoo version: the shared store against separate shallow clones.

    bench/sources_bench.py <zun-binary> [rounds]

The origin is the tests' fixture: an odoo repository whose branches 17.0 and
18.0 each hold 3000 files, 80 % of them the same (tests/host_e2e/sources_fixture.py),
served through file://. zun clones 17.0 and then 18.0 (odoo only); the anchor
is `git clone --depth 1 --single-branch` per branch. Prints, for both
versions together, the Git objects stored (target: at most 0.65x the anchor;
the fixture's sharing allows 0.6x), and for the second version the bytes
transferred (the packs received) and the wall time (median of the rounds),
each with its ratio against the anchor. The checked-out files are the same
either way and are not counted.
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "host_e2e"))
from sources_fixture import GIT_ENV, make_shared_origin, objects_size  # noqa: E402

TRANSFER = re.compile(r"Cloned odoo branch: \S+ \((\d+) objects, [^)]*\)")
SKIP = ["--skip", "enterprise", "--skip", "design-themes", "--skip", "industry"]

ZUN_YAML = """\
dirs:
    repo: {repo}
    project: {project}
"""


def packs_size(git_dir):
    return sum(p.stat().st_size for p in (Path(git_dir) / "objects" / "pack").glob("*.pack"))


def timed(args, env):
    began = time.monotonic()
    proc = subprocess.run(args, env=env, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    elapsed = time.monotonic() - began
    if proc.returncode != 0:
        sys.exit(f"{' '.join(args)}: exit {proc.returncode}\n{proc.stderr}")
    return elapsed, proc.stderr


def zun_round(zun, root, origin):
    home = root / "home"
    (home / ".config" / "zun").mkdir(parents=True)
    repo, project = root / "repos", root / "projects"
    repo.mkdir()
    project.mkdir()
    (home / ".config" / "zun" / "zun.yaml").write_text(ZUN_YAML.format(repo=repo, project=project))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ZUN_", "GIT_"))}
    env.update(GIT_ENV, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
               ZUN_GIT_BASE_URL=f"file://{origin}", NO_COLOR="1")
    store = repo / ".store" / "odoo.git"
    timed([zun, "repo", "clone", "--version", "17.0", "--yes", *SKIP], env)
    first_packs = packs_size(store)
    seconds, err = timed([zun, "repo", "clone", "--version", "18.0", "--yes", *SKIP], env)
    if not TRANSFER.search(err):
        sys.exit(f"no transfer line in:\n{err}")
    return {"stored": objects_size(store), "sent": packs_size(store) - first_packs, "seconds": seconds}


def anchor_round(root, origin):
    env = dict(os.environ, **GIT_ENV)
    figures = {"stored": 0, "sent": 0, "seconds": 0.0}
    for branch in ("17.0", "18.0"):
        target = root / branch
        seconds, _ = timed(["git", "clone", "-q", "--depth", "1", "--single-branch", "--branch", branch,
                            f"file://{origin}/odoo", str(target)], env)
        figures["stored"] += objects_size(target / ".git")
        if branch == "18.0":
            figures["sent"], figures["seconds"] = packs_size(target / ".git"), seconds
    return figures


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    zun = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory(prefix="zun-sources-bench-") as tmp:
        tmp = Path(tmp)
        origin = tmp / "origin"
        make_shared_origin(origin / "odoo")
        ours, anchor = [], []
        for number in range(rounds):
            ours.append(zun_round(zun, tmp / f"zun-{number}", origin))
            anchor.append(anchor_round(tmp / f"git-{number}", origin))

    def row(label, key, unit, scale=1.0):
        a = statistics.median(r[key] for r in ours) * scale
        b = statistics.median(r[key] for r in anchor) * scale
        print(f"{label:<40} zun {a:>10.2f} {unit:<4} separate clones {b:>10.2f} {unit:<4} ratio {a / b:.2f}x")

    print(f"second version added on 3000 files, 80 % shared; {rounds} rounds, medians")
    row("Git objects stored, both versions", "stored", "MiB", 1 / 2**20)
    row("bytes transferred, second version", "sent", "KiB", 1 / 2**10)
    row("wall time, second version", "seconds", "s")
    print("target: objects stored at most 0.65x (the fixture's sharing allows 0.60x)")


if __name__ == "__main__":
    main()
