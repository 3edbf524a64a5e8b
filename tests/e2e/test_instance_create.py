"""`zun instance create` against the real daemon."""

from conftest import (TEST_UID, exec_in, incus, instance_info, start_and_wait_ipv4)

REPOS = ("design-themes", "enterprise", "industry", "odoo")


def test_create_sets_limits_idmap_and_all_mounts(ws):
    p = ws.make_project("create-ok")
    r = ws.run(["instance", "create"], cwd=p)
    assert r.rc == 0, r
    assert r.err_lines == ["setting idmap for instance create-ok",
                           "setting up mounts for instance create-ok"], r

    info = instance_info("create-ok")
    assert info["status"] == "Stopped"
    config = info["config"]
    assert config["raw.idmap"] == f"both {TEST_UID} 1001"
    assert config["limits.cpu.allowance"] == "25%"
    assert config["limits.memory"] == "2GiB"
    expected = {
        "addons": (p / "addons", "/opt/odoo/addons"),
        "conf": (p / "conf", "/opt/odoo/conf"),
        "data": (p / "data", "/opt/odoo/data"),
    }
    for repo in REPOS:
        expected[repo] = (ws.repos / "17.0" / repo, f"/opt/odoo/{repo}")
    devices = info["devices"]
    assert sorted(devices) == sorted(expected)
    for name, (source, path) in expected.items():
        assert devices[name] == {"type": "disk", "source": str(source), "path": path}, name


def test_created_instance_maps_host_user_to_odoo_both_ways(ws):
    p = ws.make_project("create-idmap")
    r = ws.run(["instance", "create"], cwd=p)
    assert r.rc == 0, r
    start_and_wait_ipv4("create-idmap")

    # Host to instance: every mount shows the host user's files as odoo's.
    for host, inside in [(p / "conf" / "odoo.conf", "/opt/odoo/conf/odoo.conf")] + [
            (ws.repos / "17.0" / repo / "CHECKOUT", f"/opt/odoo/{repo}/CHECKOUT")
            for repo in REPOS]:
        assert exec_in("create-idmap", "cat", inside) == host.read_text(), inside
        assert exec_in("create-idmap", "stat", "-c", "%u:%g", inside).strip() == "1001:1001"

    # Instance to host: what odoo writes belongs to the host user.
    for d in ("addons", "data"):
        exec_in("create-idmap", "sh", "-c", f"echo from-odoo > /opt/odoo/{d}/made-inside",
                user=1001)
        made = p / d / "made-inside"
        assert made.read_text() == "from-odoo\n"
        st = made.stat()
        assert (st.st_uid, st.st_gid) == (TEST_UID, TEST_UID), d


def test_create_refuses_an_existing_instance(ws):
    p = ws.make_project("create-exists")
    incus("init", "odoo-jammy", "create-exists")
    before = instance_info("create-exists")
    r = ws.run(["instance", "create"], cwd=p)
    assert r.rc == 1, r
    assert r.err_lines.count("odoo instance already exists: create-exists") == 1, r
    assert r.out_lines == [], r
    after = instance_info("create-exists")
    assert after["config"] == before["config"]
    assert after["devices"] == before["devices"] == {}


def test_create_without_version_checkout_keeps_instance_with_idmap(ws):
    p = ws.make_project("create-nocheckout", checkout=False)
    r = ws.run(["instance", "create"], cwd=p)
    assert r.rc == 1, r
    assert "repo version 17.0 does not exist" in r.err_lines, r
    assert "please download the repo version 17.0" in r.err_lines, r
    assert r.err_lines.count("instance mounts: repo version 17.0 does not exist") == 1, r
    assert r.out_lines == [], r
    info = instance_info("create-nocheckout")
    assert info["config"]["raw.idmap"] == f"both {TEST_UID} 1001"
    assert info["devices"] == {}
