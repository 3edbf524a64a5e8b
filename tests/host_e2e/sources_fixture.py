"""An odoo origin whose branches share most of their files.

Two branches without a common commit (as Odoo's series are at depth 1), each
one commit over `files` files of random content, of which a fraction
`differ` differs between them. Random content keeps git from storing one
file as a delta of another, so sizes show what is shared and nothing else.
Also used by the benchmark of adding a second version.
"""

import os
import random
import subprocess
from pathlib import Path

GIT_ENV = dict(GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.invalid", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@example.invalid", GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")

FILES_PER_DIR = 50


def file_path(index):
    return f"addons/module_{index // FILES_PER_DIR:03d}/file_{index % FILES_PER_DIR:02d}.py"


def make_shared_origin(bare, branches=("17.0", "18.0"), files=3000, differ=0.2, size=1200, seed=7):
    """A bare repository at `bare`; returns the branch heads by name.

    File i of the first branch is kept in every branch when i is at or above
    files * differ; below that each branch has content of its own."""
    rng = random.Random(seed)
    shared = [rng.randbytes(size).hex() + "\n" for _ in range(files)]
    changed = int(files * differ)
    stream = []
    for number, branch in enumerate(branches):
        own = [rng.randbytes(size).hex() + "\n" for _ in range(changed)] if number else shared[:changed]
        stream.append(f"commit refs/heads/{branch}\n"
                      f"committer t <t@example.invalid> {1700000000 + number} +0000\n"
                      f"data {len(branch) + 7}\nbranch {branch}\n"
                      "deleteall\n")
        for index in range(files):
            content = own[index] if index < changed else shared[index]
            stream.append(f"M 100644 inline {file_path(index)}\ndata {len(content)}\n{content}")
        stream.append("\n")
    Path(bare).mkdir(parents=True)
    env = dict(os.environ, **GIT_ENV)
    subprocess.run(["git", "init", "-q", "--bare", str(bare)], check=True, env=env)
    subprocess.run(["git", "-C", str(bare), "fast-import", "--quiet"], input="".join(stream).encode(),
                   check=True, env=env)
    heads = {}
    for branch in branches:
        heads[branch] = subprocess.run(["git", "-C", str(bare), "rev-parse", f"refs/heads/{branch}"],
                                       check=True, env=env, capture_output=True, text=True).stdout.strip()
    return heads


def objects_size(git_dir):
    """Bytes of the files under a repository's objects directory."""
    total = 0
    for root, _, names in os.walk(Path(git_dir) / "objects"):
        total += sum(os.lstat(os.path.join(root, name)).st_size for name in names)
    return total
