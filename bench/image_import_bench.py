#!/usr/bin/python3
"""`zun baseupdate` import against `incus image import` of the same tarball.

    bench/image_import_bench.py <zun-binary> [rounds] [size-MiB]

The tarball is the e2e project image padded with an incompressible random
file to at least 500 MiB (cached beside the images). A loopback server serves
it as odoo-jammy and tiny images for the other four entries. zun's import
phase is timed from its "downloaded odoo-jammy" line to its "imported
odoo-jammy" line (upload to the daemon and the daemon's import), the
reference is `incus image import <file>`, also of a copy written just before
(as zun's download is); all on the same private daemon, alternating. Prints
the throughputs, their ratio (target: zun >= 0.95 x incus) and zun's peak
resident memory (target: <= 32 MiB).
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from daemon_bench_env import LIB, prepare, private_daemon, summary

MiB = 1 << 20


def padded_tarball(images, size_mib):
    """The project image plus random padding, built once per recipe and size."""
    out = images / f"padded-{size_mib}.tar.xz"
    if out.exists():
        return out
    began = time.monotonic()
    with tempfile.TemporaryDirectory(dir=images) as tmp:
        tmp = Path(tmp)
        subprocess.run(["tar", "-C", str(tmp), "-xJf", str(images / "project.tar.xz"),
                        "metadata.yaml", "templates"], check=True)
        pad = tmp / "rootfs" / "var" / "padding.bin"
        pad.parent.mkdir(parents=True)
        # The compressed image is ~65 MiB; the padding brings it over the size.
        with open(pad, "wb") as f:
            for _ in range(size_mib - 60):
                f.write(os.urandom(MiB))
        part = out.with_suffix(".part")
        with open(part, "wb") as f:
            tar = subprocess.Popen(["tar", "--numeric-owner", "-cf", "-", "-C", str(tmp),
                                    "metadata.yaml", "templates", "rootfs", "-C", str(images),
                                    "rootfs"], stdout=subprocess.PIPE)
            subprocess.run(["xz", "-T2", "-0"], stdin=tar.stdout, stdout=f, check=True)
            tar.stdout.close()
            if tar.wait() != 0:
                sys.exit("tar failed")
        part.rename(out)
    print(f"built {out.name} ({out.stat().st_size / MiB:.0f} MiB) in "
          f"{time.monotonic() - began:.0f}s")
    return out


class PeakRSS:
    """zun's peak resident memory (VmHWM), read from /proc while it runs.

    The high-water mark only grows, so the last reading is the peak up to a
    few milliseconds before exit. (The rusage of wait4 would not do: the
    forked child's maxrss includes the memory of the Python process it was
    forked from, before it exec'd zun.)"""

    def __init__(self, pid, binary):
        self.pid, self.binary, self.kib = pid, os.path.realpath(binary), 0
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        while True:
            try:
                if os.readlink(f"/proc/{self.pid}/exe") == self.binary:
                    with open(f"/proc/{self.pid}/status") as f:
                        for line in f:
                            if line.startswith("VmHWM:"):
                                self.kib = max(self.kib, int(line.split()[1]))
            except (FileNotFoundError, ProcessLookupError, PermissionError):
                if not os.path.exists(f"/proc/{self.pid}"):
                    return
            except OSError:
                return
            time.sleep(0.005)

    def result(self):
        self.thread.join(timeout=5)
        if self.kib == 0:
            sys.exit("could not read zun's memory")
        return self.kib / 1024


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    zun = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    size_mib = int(sys.argv[3]) if len(sys.argv) > 3 else 520
    images, state = prepare("import", zun)
    tarball = padded_tarball(images, size_mib)
    size = tarball.stat().st_size
    if size < 500 * 1000 * 1000:
        sys.exit(f"{tarball} is only {size} bytes")

    sys.path.insert(0, str(LIB))
    from imageserver import IMAGES, tarball_name, tiny_image, write_checksum

    with private_daemon(state) as incus_dir:
        import conftest as e2e

        def incus(*args):
            return e2e.incus(*args, incus_dir=incus_dir, timeout=900)

        def clear_store():
            for fp in e2e.incus_query("/1.0/images", incus_dir=incus_dir):
                incus("image", "delete", fp.rsplit("/", 1)[-1])

        root = state / "work"
        shutil.rmtree(root, ignore_errors=True)
        root.mkdir(parents=True)
        root.chmod(0o755)
        served = root / "served"
        served.mkdir()
        try:
            os.link(tarball, served / tarball_name("odoo-jammy"))
        except OSError:
            shutil.copy(tarball, served / tarball_name("odoo-jammy"))
        write_checksum(served / tarball_name("odoo-jammy"))
        for image in IMAGES[1:]:
            tiny_image(served / tarball_name(image), f"{image} bench")
            write_checksum(served / tarball_name(image))
        ws = e2e.Workspace(root / "ws")
        ws.socket = incus_dir / "unix.socket"
        ws.write_zun_yaml()
        e2e.chown_tree(root / "ws")

        port_file = root / "port"
        server = subprocess.Popen([sys.executable, str(LIB / "imageserver.py"), str(served),
                                   str(port_file)], stdin=subprocess.DEVNULL)
        try:
            while not port_file.exists() or not port_file.read_text().strip():
                time.sleep(0.05)
            base = f"http://127.0.0.1:{port_file.read_text().strip()}/file/zun-images/"

            def ref_import():
                clear_store()
                began = time.monotonic()
                incus("image", "import", str(tarball), "--alias", "ref-padded")
                return time.monotonic() - began

            def ref_import_fresh():
                # zun uploads a file it has just written, whose pages are
                # still being written back; so does this reference.
                clear_store()
                fresh = root / "fresh.tar.xz"
                shutil.copyfile(tarball, fresh)
                began = time.monotonic()
                incus("image", "import", str(fresh), "--alias", "ref-padded")
                took = time.monotonic() - began
                fresh.unlink()
                return took

            def zun_import():
                clear_store()
                for image in IMAGES:
                    Path("/tmp", f"{image}.tar.xz").unlink(missing_ok=True)
                env = ws.env()
                env["ZUN_IMAGE_BASE_URL"] = base
                proc = subprocess.Popen(e2e.as_test_user([e2e.BIN, "baseupdate"]), env=env,
                                        cwd=str(ws.home), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True)
                peak = PeakRSS(proc.pid, e2e.BIN)
                stamps = {}
                lines = []
                for line in proc.stderr:
                    text = e2e.plain(line).strip()
                    lines.append(text)
                    stamps.setdefault(text, time.monotonic())
                if proc.wait() != 0:
                    sys.exit("zun baseupdate failed:\n" + "\n".join(lines))
                began, downloaded, imported = (stamps["get odoo-jammy"],
                                               stamps["downloaded odoo-jammy"],
                                               stamps["imported odoo-jammy"])
                return downloaded - began, imported - downloaded, peak.result()

            download, upload, rss, ref, ref_fresh = [], [], [], [], []
            for n in range(rounds):
                steps = [("ref", ref_import), ("zun", zun_import), ("fresh", ref_import_fresh)]
                if n % 2:
                    steps.reverse()
                for label, fn in steps:
                    if label == "ref":
                        ref.append(fn())
                    elif label == "fresh":
                        ref_fresh.append(fn())
                    else:
                        d, u, r = fn()
                        download.append(d)
                        upload.append(u)
                        rss.append(r)
        finally:
            server.terminate()
            server.wait()

        mb = size / MiB
        print(f"\nimage import benchmark: {rounds} rounds, tarball {mb:.0f} MiB")
        print(summary("zun download (loopback)", download))
        print(summary("zun import (upload + daemon)", upload))
        print(summary("incus image import", ref))
        print(summary("incus image import, fresh copy", ref_fresh))
        zun_tp = mb / statistics.median(upload)
        ref_tp = mb / statistics.median(ref)
        print(f"throughput zun {zun_tp:.1f} MiB/s, incus {ref_tp:.1f} MiB/s, "
              f"ratio zun / incus {zun_tp / ref_tp:.3f} (target >= 0.95)")
        fresh_tp = mb / statistics.median(ref_fresh)
        print(f"against a freshly written copy: incus {fresh_tp:.1f} MiB/s, "
              f"ratio zun / incus {zun_tp / fresh_tp:.3f}")
        # On a busy machine the best round of each shows the tools themselves.
        print(f"best rounds: zun {mb / min(upload):.1f} MiB/s, incus {mb / min(ref):.1f} MiB/s, "
              f"ratio {min(ref) / min(upload):.3f}")
        print(f"zun peak RSS {max(rss):.1f} MiB (target <= 32 MiB)")


if __name__ == "__main__":
    main()
