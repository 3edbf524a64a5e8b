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
    for image in IMAGES:
        Path("/tmp", f"{image}.tar.xz").unlink(missing_ok=True)
    ws.socket = image_daemon / "unix.socket"
    ws.write_zun_yaml()
    ws.served = ws.root / "served"
    ws.served.mkdir()
    return ws


def serve(ws, serial, images=IMAGES, bad_checksum=()):
    """Puts distinct tiny images for `images` into the served directory."""
    digests = {}
    for image in images:
        path = ws.served / tarball_name(image)
        digests[image] = tiny_image(path, f"{image} build {serial}")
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


def no_temp_files():
    return not any(Path("/tmp", f"{image}.tar.xz").exists() for image in IMAGES)


def test_baseupdate_on_empty_store_imports_every_image(image_ws):
    digests = serve(image_ws, 1)
    with ImageServer(image_ws.served) as server:
        r = run_baseupdate(image_ws, server)
        requested = list(server.requests)
    assert r.rc == 0, r
    expected = ["Base Image Update"]
    for image in IMAGES:
        expected += [f"get {image}", f"downloaded {image}",
                     f"no previous image to remove: {image}", f"imported {image}",
                     f"removed downloaded file /tmp/{image}.tar.xz"]
    expected.append("all images updated")
    assert r.err_lines == expected, r
    for image in IMAGES:
        assert f"/file/zun-images/{tarball_name(image)}" in requested
    aliases, images = store()
    assert aliases == digests
    assert images == set(digests.values())
    assert no_temp_files()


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
    assert no_temp_files()


def test_baseupdate_stops_at_a_missing_download(image_ws):
    old = preload(image_ws, 1)
    new = serve(image_ws, 2, images=IMAGES[:2])  # odoo-noble is not on the server
    with ImageServer(image_ws.served) as server:
        r = run_baseupdate(image_ws, server)
        url = server.url("odoo-noble")
    assert r.rc == 1, r
    assert r.out_lines[-1].startswith(
        f"Error executing command: failed to download image odoo-noble from {url}: "), r
    assert "404" in r.out_lines[-1], r
    assert "get pgdg-trixie" not in r.err_lines
    aliases, _ = store()
    assert aliases == {**old, **new}  # earlier entries new, the rest untouched
    assert no_temp_files() or not Path("/tmp/odoo-jammy.tar.xz").exists()


def test_baseupdate_refuses_a_download_with_wrong_checksum(image_ws):
    old = preload(image_ws, 1)
    new = serve(image_ws, 2, bad_checksum=("odoo-noble",))
    with ImageServer(image_ws.served) as server:
        r = run_baseupdate(image_ws, server)
    assert r.rc == 1, r
    assert "odoo-noble" in r.out_lines[-1] and "checksum" in r.out_lines[-1].lower(), r
    assert "imported odoo-noble" not in r.err_lines, r
    assert "get odoo-noble-db" not in r.err_lines, r
    aliases, images = store()
    assert aliases["odoo-jammy"] == new["odoo-jammy"]
    assert aliases["odoo-jammy-db"] == new["odoo-jammy-db"]
    assert new["odoo-noble"] not in images  # the unverified download never reached the store
    assert aliases.get("odoo-noble") in (old["odoo-noble"], None)
    assert not Path("/tmp/odoo-noble.tar.xz").exists()


def test_create_without_base_image_points_to_baseupdate(image_ws):
    p = image_ws.make_project("noimage")
    r = image_ws.run(["instance", "create"], cwd=p)
    assert r.rc == 1, r
    msg = 'image "odoo-jammy" not found, please download it first (zun baseupdate)'
    assert f"could not create odoo instance: {msg}" in r.err_lines, r
    assert r.out_lines == [f"Error executing command: could not create odoo instance: {msg}"]
