"""`zun db start|stop|restart` on a real database server, and every db
command without one."""

import pytest

from conftest import instance_state
from dbserver import in_order, shared_server, use_db, use_shared, wait_ready  # noqa: F401


def test_stop_start_and_restart_print_their_lines_and_states(ws, shared_server):
    host = shared_server
    use_shared(ws, host)

    r = ws.run(["db", "stop"])
    assert r.rc == 0, r
    assert in_order(r.err_lines, [f"Stopping {host}", f"{host} STOPPED"]), r
    assert instance_state(host)["status"] == "Stopped"

    r = ws.run(["db", "stop"])
    assert r.rc == 0, r
    assert in_order(r.err_lines, [f"Stopping {host}", f"{host} STOPPED"]), r

    r = ws.run(["db", "start"])
    assert r.rc == 0, r
    assert in_order(r.err_lines, [f"Starting {host}", f"{host} RUNNING"]), r
    assert instance_state(host)["status"] == "Running"

    r = ws.run(["db", "restart"])
    assert r.rc == 0, r
    assert in_order(r.err_lines, [f"Stopping {host}", f"{host} STOPPED",
                                  f"Starting {host}", f"{host} RUNNING"]), r
    assert instance_state(host)["status"] == "Running"
    wait_ready(host)


@pytest.mark.parametrize("command", ["start", "stop", "restart"])
def test_without_a_server_every_command_prints_the_lookup_line(ws, command):
    use_db(ws, "dbabsent")
    r = ws.run(["db", command])
    assert r.rc != 0, r
    assert len(r.err_lines) == 1 and r.err_lines[0].startswith("instances list failed: "), r
    assert "Error executing command" not in r.out
