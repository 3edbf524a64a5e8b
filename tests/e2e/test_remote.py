"""The daemon reached over HTTPS: the lines for a certificate refused either way."""

import pytest

from conftest import openssl_certificate


@pytest.fixture
def remote_ws(ws):
    ws.transport = "https"
    ws.write_zun_yaml()
    ws.stranger_crt, ws.stranger_key = openssl_certificate("zun-e2e-stranger")
    return ws


def set_key(ws, key, value):
    path = ws.config / "zun" / "zun.yaml"
    lines = path.read_text().splitlines(keepends=True)
    lines = [f"    {key}: {value}\n" if line.startswith(f"    {key}:") else line for line in lines]
    path.write_text("".join(lines))


def test_untrusted_client_certificate_is_named(remote_ws):
    set_key(remote_ws, "client_cert", remote_ws.stranger_crt)
    set_key(remote_ws, "client_key", remote_ws.stranger_key)
    r = remote_ws.run(["ps", "--json"])
    assert r.rc == 1, r
    assert (f"the daemon refused the request (not authorized): it does not trust the client certificate "
            f"{remote_ws.stranger_crt} (add it there with: incus config trust add-certificate "
            f"{remote_ws.stranger_crt})") in r.err, r
    assert "PRIVATE KEY" not in r.err + r.out


def test_other_pinned_server_certificate_is_named(remote_ws):
    set_key(remote_ws, "server_cert", remote_ws.stranger_crt)
    r = remote_ws.run(["ps", "--json"])
    assert r.rc == 1, r
    assert f"the server's certificate is not the one in {remote_ws.stranger_crt}" in r.err, r


def test_trusted_client_lists_over_https(remote_ws):
    r = remote_ws.run(["ps", "--json"])
    assert r.rc == 0, r
    assert r.out.strip() == "[]"
