"""`zun baseupdate` against a daemon of its own and a loopback download server.

The image tests get a second private daemon (no network, no instances), so
replacing the aliases here never disturbs the images the instance tests use.
"""

import os
import subprocess
from pathlib import Path

import pytest

from conftest import LIB, STATE, chown_tree, incus, incus_query
from lib.imageserver import IMAGES, ImageServer, tarball_name, tiny_image, write_checksum

IMAGE_STATE = STATE / "images-daemon"
IMAGE_INCUS = IMAGE_STATE / "incus"


@pytest.fixture(scope="module")
def image_daemon():
    env = dict(os.environ, ZUN_E2E_DAEMON_GROUP=os.environ.get("ZUN_E2E_USER", "zun-e2e"))
    subprocess.run([str(LIB / "daemon.sh"), "start", str(IMAGE_STATE), "none"], env=env,
                   check=True, stdin=subprocess.DEVNULL)
    yield IMAGE_INCUS
    subprocess.run([str(LIB / "daemon.sh"), "stop", str(IMAGE_STATE)], check=False,
                   stdin=subprocess.DEVNULL)


def store(incus_dir=IMAGE_INCUS):
    """Alias -> fingerprint, and all fingerprints in the store."""
    aliases = {a["name"]: a["target"] for a in incus_query("/1.0/images/aliases?recursion=1",
                                                           incus_dir=incus_dir)}
    images = {i.rsplit("/", 1)[-1] for i in incus_query("/1.0/images", incus_dir=incus_dir)}
    return aliases, images


@pytest.fixture
def image_ws(ws, image_daemon):
    """A workspace bound to the image daemon, which starts each test empty."""
    for fingerprint in store()[1]:
        incus("image", "delete", fingerprint, incus_dir=IMAGE_INCUS)
    ws.socket = image_daemon / "unix.socket"
    ws.write_zun_yaml()
    ws.served = ws.root / "served"
    ws.served.mkdir()
    # Downloads go to $TMPDIR: a directory of the test's own shows what is left.
    ws.tmp = ws.root / "tmp"
    ws.tmp.mkdir()
    chown_tree(ws.tmp)
    ws.env_extra["TMPDIR"] = str(ws.tmp)
    return ws


def serve(ws, serial, images=IMAGES, bad_checksum=(), no_checksum=()):
    """Puts distinct tiny images for `images` into the served directory."""
    digests = {}
    for image in images:
        path = ws.served / tarball_name(image)
        digests[image] = tiny_image(path, f"{image} build {serial}")
        if image not in no_checksum:
            write_checksum(path, "0" * 64 if image in bad_checksum else None)
    return digests


def preload(ws, serial):
    """Imports an older build of every image under its alias."""
    old = ws.root / f"old-{serial}"
    old.mkdir()
    digests = {}
    for image in IMAGES:
        path = old / tarball_name(image)
        digests[image] = tiny_image(path, f"{image} build {serial}")
        incus("image", "import", str(path), "--alias", image, incus_dir=IMAGE_INCUS)
    return digests


def run_baseupdate(ws, server):
    chown_tree(ws.root)
    return ws.run(["baseupdate"], env={"ZUN_IMAGE_BASE_URL": server.base}, timeout=300)


def downloads_left(ws):
    return sorted(p.name for p in ws.tmp.iterdir())


def removed_download_line(line, ws, image):
    """The temporary download is named after the image, in $TMPDIR."""
    prefix = f"removed downloaded file {ws.tmp}/{image}-"
    return line.startswith(prefix) and line.endswith(".tar.xz")


@pytest.mark.over_https
def test_baseupdate_on_empty_store_imports_every_image(image_ws):
    digests = serve(image_ws, 1)
    with ImageServer(image_ws.served) as server:
        r = run_baseupdate(image_ws, server)
        requested = list(server.requests)
    assert r.rc == 0, r
    lines = r.err_lines
    assert lines[0] == "Base Image Update" and lines[-1] == "all images updated", r
    per_image = lines[1:-1]
    assert len(per_image) == 5 * len(IMAGES), r
    for n, image in enumerate(IMAGES):
        got = per_image[5 * n:5 * n + 5]
        assert got[:4] == [f"get {image}", f"downloaded {image}",
                           f"no previous image to remove: {image}", f"imported {image}"], r
        assert removed_download_line(got[4], ws=image_ws, image=image), r
        assert f"/file/zun-images/{tarball_name(image)}" in requested
    assert len(r.out_lines) == len(IMAGES)
    assert all(line.startswith(f"Downloaded file to {image_ws.tmp}/") for line in r.out_lines)
    aliases, images = store()
    assert aliases == digests
    assert images == set(digests.values())
    assert downloads_left(image_ws) == []


def test_baseupdate_replaces_existing_images(image_ws):
    old = preload(image_ws, 1)
    new = serve(image_ws, 2)
    with ImageServer(image_ws.served) as server:
        r = run_baseupdate(image_ws, server)
    assert r.rc == 0, r
    for image in IMAGES:
        assert f"removed previous {image}" in r.err_lines, r
    assert not any(line.startswith("no previous image") for line in r.err_lines), r
    aliases, images = store()
    assert aliases == new
    assert images == set(new.values())  # the old builds are gone
    assert not images & set(old.values())
    assert downloads_left(image_ws) == []


def test_baseupdate_stops_at_a_missing_download(image_ws):
    old = preload(image_ws, 1)
    new = serve(image_ws, 2, images=IMAGES[:2])  # odoo-noble is not on the server
    with ImageServer(image_ws.served) as server:
        r = run_baseupdate(image_ws, server)
        url = server.url("odoo-noble")
    assert r.rc == 1, r
    assert r.err_lines[-1].startswith(f"failed to download image odoo-noble from {url}: "), r
    assert "404" in r.err_lines[-1], r
    assert not any("Error executing command" in line for line in r.out_lines), r
    assert "get pgdg-trixie" not in r.err_lines
    aliases, _ = store()
    assert aliases == {**old, **new}  # earlier entries new, the rest untouched
    assert downloads_left(image_ws) == []


def test_baseupdate_refuses_a_download_with_wrong_checksum(image_ws):
    old = preload(image_ws, 1)
    new = serve(image_ws, 2, bad_checksum=("odoo-noble",))
    with ImageServer(image_ws.served) as server:
        r = run_baseupdate(image_ws, server)
        url = server.url("odoo-noble")
    assert r.rc == 1, r
    assert r.err_lines[-1].startswith(
        f"failed to download image odoo-noble from {url}: "
        f"checksum mismatch for {url}: expected {'0' * 64}, got {new['odoo-noble']}"), r
    assert "get odoo-noble-db" not in r.err_lines, r
    aliases, images = store()
    assert aliases == {**old, "odoo-jammy": new["odoo-jammy"],
                       "odoo-jammy-db": new["odoo-jammy-db"]}
    assert new["odoo-noble"] not in images  # the unverified download never reached the store
    assert downloads_left(image_ws) == []


def test_baseupdate_without_published_checksum_warns_and_imports(image_ws):
    new = serve(image_ws, 1, no_checksum=("pgdg-trixie",))
    with ImageServer(image_ws.served) as server:
        r = run_baseupdate(image_ws, server)
    assert r.rc == 0, r
    warnings = [line for line in r.err_lines if "checksum" in line]
    assert warnings == ["no checksum published for pgdg-trixie, download not verified"], r
    assert store()[0] == new


def test_baseupdate_without_download_plugin_names_it(image_ws):
    serve(image_ws, 1)
    absent = "/nonexistent/zun-e2e/zun-download.so"
    with ImageServer(image_ws.served) as server:
        chown_tree(image_ws.root)
        r = image_ws.run(["baseupdate"], env={"ZUN_IMAGE_BASE_URL": server.base,
                                              "ZUN_DOWNLOAD_PLUGIN": absent}, timeout=300)
        url = server.url("odoo-jammy")
        requested = list(server.requests)
    assert r.rc == 1, r
    last = r.err_lines[-1]
    assert last.startswith(f"failed to download image odoo-jammy from {url}: "), r
    assert last.endswith(f"cannot load the download plugin {absent}: cannot open shared object file: "
                         "No such file or directory"), r
    assert requested == []
    assert store()[0] == {}
    assert downloads_left(image_ws) == []


def test_create_without_base_image_points_to_image_build(image_ws):
    p = image_ws.make_project("noimage")
    r = image_ws.run(["instance", "create"], cwd=p)
    assert r.rc == 1, r
    msg = ('image "odoo-jammy" not found: build it with zun image build odoo-jammy '
           '(or download it with zun baseupdate)')
    assert r.err_lines.count(f"could not create odoo instance: {msg}") == 1, r
    assert r.out_lines == [], r
