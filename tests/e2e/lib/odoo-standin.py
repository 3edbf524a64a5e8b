#!/usr/bin/python3
"""A stand-in for an Odoo server's JSON-RPC endpoint, for the end-to-end suite.

Serves POST /jsonrpc on port 8069 the way Odoo does for the calls zun makes:
common.login (checks res_users.password with passlib's pbkdf2_sha512, as Odoo
does) and object.execute / object.execute_kw of search_read on a few models,
with domain, fields, offset and limit. Failures come back as Odoo's JSON-RPC
error envelopes. The database settings are read from /opt/odoo/conf/odoo.conf
on every request, so a changed file needs no restart.
"""

import configparser
import json
import os
import sys
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import psycopg2
from passlib.hash import pbkdf2_sha512

CONF = os.environ.get("ODOO_STANDIN_CONF", "/opt/odoo/conf/odoo.conf")
PORT = 8069
MODELS = {"res.partner": "res_partner", "res.users": "res_users", "res.company": "res_company"}


class OdooError(Exception):
    def __init__(self, name, message, arguments=None):
        super().__init__(message)
        self.name = name
        self.message = message
        self.arguments = arguments if arguments is not None else [message]


def access_denied():
    return OdooError("odoo.exceptions.AccessDenied", "Access Denied")


def connect(database):
    conf = configparser.ConfigParser(interpolation=None)
    if not conf.read(CONF):
        raise OdooError("builtins.FileNotFoundError", f"cannot read {CONF}")
    options = conf["options"]
    if database != options.get("db_name", ""):
        raise OdooError("psycopg2.OperationalError", f'database "{database}" does not exist')
    return psycopg2.connect(host=options.get("db_host") or None, port=options.get("db_port") or None,
                            user=options.get("db_user") or None,
                            password=options.get("db_password") or None, dbname=database,
                            connect_timeout=10)


def check_login(cur, login, password):
    cur.execute("select id, password from res_users where login = %s and active", (login,))
    row = cur.fetchone()
    if row is None or not row[1] or not isinstance(password, str):
        return False
    try:
        return row[0] if pbkdf2_sha512.verify(password, row[1]) else False
    except ValueError:
        return False


def columns_of(cur, table):
    cur.execute("select column_name from information_schema.columns where table_name = %s "
                "order by ordinal_position", (table,))
    return [r[0] for r in cur.fetchall()]


LIKE_OPERATORS = {"like": "LIKE", "ilike": "ILIKE", "not like": "NOT LIKE", "not ilike": "NOT ILIKE",
                  "=like": "LIKE", "=ilike": "ILIKE"}
COMPARISONS = {"=", "!=", "<>", "<", ">", "<=", ">="}


def leaf_sql(leaf, columns, model):
    if not isinstance(leaf, list) or len(leaf) != 3:
        raise OdooError("builtins.ValueError", f"Invalid leaf {leaf!r}")
    field, op, value = leaf
    if field not in columns:
        raise OdooError("builtins.ValueError", f"Invalid field {model}.{field} in leaf {tuple(leaf)!r}")
    column = f'"{field}"'
    op = op.lower() if isinstance(op, str) else op
    if op in COMPARISONS:
        if value is False or value is None:
            if op == "=":
                return f"{column} IS NULL", []
            if op in ("!=", "<>"):
                return f"{column} IS NOT NULL", []
        sql_op = "<>" if op == "!=" else op
        if op in ("!=", "<>"):
            return f"({column} {sql_op} %s OR {column} IS NULL)", [value]
        return f"{column} {sql_op} %s", [value]
    if op in ("in", "not in"):
        if not isinstance(value, list):
            value = [value]
        if not value:
            return ("FALSE" if op == "in" else "TRUE"), []
        sql = f"{column} {'=' if op == 'in' else '<>'} {'ANY' if op == 'in' else 'ALL'}(%s)"
        return sql, [value]
    if op in LIKE_OPERATORS:
        pattern = str(value)
        if not op.startswith("="):
            pattern = "%" + pattern.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_") + "%"
        sql = f"{column}::text {LIKE_OPERATORS[op]} %s"
        if op.startswith("not"):
            sql = f"({sql} OR {column} IS NULL)"
        return sql, [pattern]
    raise OdooError("builtins.ValueError", f"Invalid leaf {tuple(leaf)!r}")


def domain_sql(domain, columns, model):
    """Odoo's prefix notation: '&', '|' take two terms, '!' one; the terms
    of the top level are joined by '&'."""
    if not isinstance(domain, list):
        raise OdooError("builtins.ValueError", f"Invalid domain {domain!r}")
    position = 0

    def term():
        nonlocal position
        if position >= len(domain):
            raise OdooError("builtins.ValueError", f"Invalid domain {domain!r}")
        item = domain[position]
        position += 1
        if item in ("&", "|"):
            left, lp = term()
            right, rp = term()
            return f"({left} {'AND' if item == '&' else 'OR'} {right})", lp + rp
        if item == "!":
            inner, ip = term()
            return f"(NOT {inner})", ip
        return leaf_sql(item, columns, model)

    parts, params = [], []
    while position < len(domain):
        sql, p = term()
        parts.append(sql)
        params += p
    return (" AND ".join(parts) if parts else "TRUE"), params


def mentions_active(domain):
    return any(isinstance(item, list) and len(item) == 3 and item[0] == "active" for item in domain)


def output_value(value):
    if value is None:
        return False
    if hasattr(value, "isoformat"):
        return value.isoformat(sep=" ") if hasattr(value, "hour") else value.isoformat()
    return value


def search_read(cur, model, domain=None, fields=None, offset=0, limit=None, order=None):
    table = MODELS.get(model)
    if table is None:
        raise OdooError("builtins.KeyError", repr(model), [model])
    columns = [c for c in columns_of(cur, table) if c != "password"]
    fields = list(fields or [])
    for field in fields:
        if field not in columns:
            raise OdooError("builtins.ValueError", f"Invalid field {field!r} on model {model!r}")
    wanted = ["id"] + [f for f in (fields or columns) if f != "id"]
    where, params = domain_sql(domain or [], columns, model)
    # Like Odoo, archived records are left out unless the domain asks about them.
    if "active" in columns and not mentions_active(domain or []):
        where = f"({where}) AND active"
    sql = f"select {', '.join(chr(34) + c + chr(34) for c in wanted)} from {table} where {where} order by id"
    if limit:
        sql += " limit %s"
        params.append(int(limit))
    if offset:
        sql += " offset %s"
        params.append(int(offset))
    cur.execute(sql, params)
    return [{c: output_value(v) for c, v in zip(wanted, row)} for row in cur.fetchall()]


def dispatch(service, method, args):
    if service == "common" and method == "login":
        database, login, password = args
        with connect(database) as conn, conn.cursor() as cur:
            return check_login(cur, login, password)
    if service == "common" and method == "version":
        return {"server_version": "17.0", "server_serie": "17.0", "protocol_version": 1}
    if service == "object" and method in ("execute", "execute_kw"):
        database, uid, password, model, model_method, *rest = args
        if model_method != "search_read":
            raise OdooError("builtins.AttributeError",
                            f"The method '{model_method}' does not exist on the model '{model}'")
        with connect(database) as conn, conn.cursor() as cur:
            cur.execute("select login from res_users where id = %s and active", (uid,))
            row = cur.fetchone()
            if row is None or check_login(cur, row[0], password) != uid:
                raise access_denied()
            if method == "execute":
                return search_read(cur, model, *rest)
            positional = rest[0] if rest else []
            keywords = rest[1] if len(rest) > 1 else {}
            return search_read(cur, model, *positional, **keywords)
    raise OdooError("werkzeug.exceptions.NotFound", f"service or method not found: {service}.{method}")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        if self.path.rstrip("/") != "/jsonrpc":
            self.reply(404, {"error": "not found"})
            return
        length = int(self.headers.get("Content-Length", "0"))
        request_id = None
        try:
            request = json.loads(self.rfile.read(length))
            request_id = request.get("id")
            params = request.get("params") or {}
            result = dispatch(params.get("service"), params.get("method"), params.get("args") or [])
            self.reply(200, {"jsonrpc": "2.0", "id": request_id, "result": result})
        except OdooError as e:
            self.reply(200, error_envelope(request_id, e.name, e.message, e.arguments))
        except Exception as e:  # Odoo reports any server fault the same way
            self.reply(200, error_envelope(request_id, f"builtins.{type(e).__name__}", str(e), list(e.args),
                                           traceback.format_exc()))


def error_envelope(request_id, name, message, arguments, debug=""):
    return {"jsonrpc": "2.0", "id": request_id,
            "error": {"code": 200, "message": "Odoo Server Error",
                      "data": {"name": name, "debug": debug, "message": message,
                               "arguments": [str(a) for a in arguments], "context": {}}}}


def parse_args(argv):
    """Odoo's own options as odoo.service passes them (-c/--config FILE,
    --http-port N), or a bare port number."""
    conf, port = CONF, PORT
    args = iter(argv)
    for arg in args:
        if arg in ("-c", "--config"):
            conf = next(args, conf)
        elif arg.startswith("--config="):
            conf = arg.split("=", 1)[1]
        elif arg in ("-p", "--http-port"):
            port = int(next(args, port))
        elif arg.startswith("--http-port="):
            port = int(arg.split("=", 1)[1])
        elif arg.isdigit():
            port = int(arg)
    return conf, port


def main():
    global CONF
    CONF, port = parse_args(sys.argv[1:])
    # A start line in Odoo's log format, on standard error as Odoo logs
    # without a logfile.
    stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime())
    sys.stderr.write(f"{stamp},000 {os.getpid()} INFO ? odoo: stand-in Odoo serving HTTP on port {port} "
                     f"(config {CONF})\n")
    sys.stderr.flush()
    ThreadingHTTPServer(("0.0.0.0", port), Handler).serve_forever()


if __name__ == "__main__":
    main()
