"""`zun instance create` against the real daemon."""

import subprocess

from conftest import (TEST_UID, chown_tree, exec_in, incus, instance_info, start_and_wait_ipv4)

REPOS = ("design-themes", "enterprise", "industry", "odoo")


def test_create_sets_limits_idmap_and_all_mounts(ws):
    p = ws.make_project("create-ok")
    r = ws.run(["instance", "create"], cwd=p)
    assert r.rc == 0, r
    # A line for each step, the slow unpacking of the image announced first.
    assert r.err_lines == ["Creating instance create-ok from image odoo-jammy",
                           "setting idmap for instance create-ok",
                           "setting up mounts for instance create-ok",
                           "instance create-ok created"], r
    assert r.out == "", r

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
    # Told once: no second line of the same failure with a prefix.
    assert [line for line in r.err_lines if "repo version 17.0 does not exist" in line] == [
        "repo version 17.0 does not exist"], r
    assert r.out_lines == [], r
    info = instance_info("create-nocheckout")
    assert info["config"]["raw.idmap"] == f"both {TEST_UID} 1001"
    assert info["devices"] == {}


GIT_ENV = {"GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@example.invalid", "GIT_COMMITTER_NAME": "t",
           "GIT_COMMITTER_EMAIL": "t@example.invalid", "GIT_CONFIG_GLOBAL": "/dev/null",
           "GIT_CONFIG_NOSYSTEM": "1", "PATH": "/usr/bin:/bin"}


def make_origin(ws, repos, branch="17.0"):
    """Bare repositories under <root>/origin, each with one commit on `branch`
    holding a CHECKOUT file; returns the clone base URL."""
    for repo in repos:
        work = ws.root / "work" / repo
        work.mkdir(parents=True)
        (work / "CHECKOUT").write_text(f"{repo} {branch}\n")
        for args in (["init", "-q", "-b", branch], ["add", "CHECKOUT"], ["commit", "-q", "-m", "start"]):
            subprocess.run(["git", *args], cwd=work, env=GIT_ENV, check=True)
        subprocess.run(["git", "clone", "-q", "--bare", str(work), str(ws.root / "origin" / repo)],
                       env=GIT_ENV, check=True)
    chown_tree(ws.root / "origin")
    chown_tree(ws.repos)
    return f"file://{ws.root / 'origin'}"


def clone_community_checkouts(ws):
    """17.0 cloned by zun without enterprise and industry, as worktrees."""
    base = make_origin(ws, ("odoo", "design-themes"))
    cloned = ws.run(["repo", "clone", "--version", "17.0", "--skip", "enterprise", "--skip", "industry", "--yes"],
                    env={"ZUN_GIT_BASE_URL": base})
    assert cloned.rc == 0, cloned


def test_project_on_worktree_checkouts_starts_with_its_mounts(ws):
    clone_community_checkouts(ws)
    p = ws.make_project("create-worktree", checkout=False)
    r = ws.run(["instance", "create"], cwd=p)
    assert r.rc == 0, r

    stores = ws.repos.resolve() / ".store"
    expected = {
        "addons": (p / "addons", "/opt/odoo/addons"),
        "conf": (p / "conf", "/opt/odoo/conf"),
        "data": (p / "data", "/opt/odoo/data"),
        "odoo": (ws.repos / "17.0" / "odoo", "/opt/odoo/odoo"),
        "design-themes": (ws.repos / "17.0" / "design-themes", "/opt/odoo/design-themes"),
        # The worktrees' .git files name the store by its host path.
        "sources": (stores, str(stores)),
    }
    devices = instance_info("create-worktree")["devices"]
    assert {name: (d["source"], d["path"]) for name, d in devices.items()} == {
        name: (str(source), path) for name, (source, path) in expected.items()}

    start_and_wait_ipv4("create-worktree")
    for repo in ("odoo", "design-themes"):
        assert exec_in("create-worktree", "cat", f"/opt/odoo/{repo}/CHECKOUT") == f"{repo} 17.0\n"
        gitdir = exec_in("create-worktree", "cat", f"/opt/odoo/{repo}/.git").split("gitdir: ", 1)[1].strip()
        assert exec_in("create-worktree", "cat", f"{gitdir}/HEAD") == "ref: refs/heads/17.0\n"


def test_enterprise_project_on_a_version_without_enterprise_names_the_missing_checkout(ws):
    clone_community_checkouts(ws)
    p = ws.make_project("create-noent", checkout=False)
    zuns = p / "conf" / "zuns.yaml"
    zuns.write_text(zuns.read_text().replace("edition: community", "edition: enterprise"))
    r = ws.run(["instance", "create"], cwd=p)
    assert r.rc == 1, r
    assert "repo version 17.0 lacks the enterprise, industry checkout" in r.err_lines, r
    assert "please fetch it with zun repo clone --version 17.0" in r.err_lines, r
    assert r.out_lines == [], r
    assert instance_info("create-noent")["devices"] == {}
