#!/usr/bin/python3
"""A stand-in for Odoo's odoo-bin, for the end-to-end suite.

It takes Odoo's own command line (-c, -d, -i, -u, --test-enable,
--test-tags, --stop-after-init, --no-http, --http-port, --workers, --dev,
and the shell and scaffold commands), installs and updates add-ons found on
the addons path by recording them in ir_module_module and creating the
tables they describe, runs the tests they describe, and logs all of it in
Odoo's log format. Without --stop-after-init it serves POST /jsonrpc on port 8069 the way Odoo does for the calls zun makes:
common.login (checks res_users.password with passlib's pbkdf2_sha512, as Odoo
does) and object.execute / object.execute_kw of search_read on a few models,
with domain, fields, offset and limit. Failures come back as Odoo's JSON-RPC
error envelopes. The database settings are read from /opt/odoo/conf/odoo.conf
on every request, so a changed file needs no restart.
"""

import ast
import builtins
import configparser
import json
import os
import re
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


# ---------------------------------------------------------------------------
# Odoo's command line (odoo/tools/config.py), as far as the suite uses it.

USAGE = "Usage: odoo-bin [options]"
SERIES = "17.0"

# Options that take a value, by every name Odoo gives them, mapped to the
# configuration key they set.
VALUE_OPTIONS = {
    "-c": "config", "--config": "config",
    "-d": "db_name", "--database": "db_name",
    "-i": "init", "--init": "init",
    "-u": "update", "--update": "update",
    "--test-tags": "test_tags",
    "-p": "http_port", "--http-port": "http_port",
    "--workers": "workers",
    "--dev": "dev_mode",
    "--addons-path": "addons_path",
    "--db_host": "db_host", "--db_port": "db_port",
    "-r": "db_user", "--db_user": "db_user",
    "-w": "db_password", "--db_password": "db_password",
    "--logfile": "logfile",
    "--log-level": "log_level",
    "--without-demo": "without_demo",
    "--max-cron-threads": "max_cron_threads",
    "--limit-time-cpu": "limit_time_cpu", "--limit-time-real": "limit_time_real",
    "--data-dir": "data_dir", "-D": "data_dir",
}
FLAG_OPTIONS = {
    "--test-enable": "test_enable",
    "--stop-after-init": "stop_after_init",
    "--no-http": "no_http",
}


class UsageError(Exception):
    pass


def parse_options(argv):
    """optparse's rules: `--name value`, `--name=value`, `-xvalue`."""
    options = {"init": [], "update": []}
    args = list(argv)
    position = 0
    while position < len(args):
        arg = args[position]
        position += 1
        name, value = arg, None
        if arg.startswith("--") and "=" in arg:
            name, value = arg.split("=", 1)
        elif arg.startswith("-") and not arg.startswith("--") and len(arg) > 2:
            name, value = arg[:2], arg[2:]
        if name in FLAG_OPTIONS:
            options[FLAG_OPTIONS[name]] = True
            continue
        if name not in VALUE_OPTIONS:
            if arg.startswith("-"):
                raise UsageError(f"no such option: {name}")
            raise UsageError(f"unexpected argument: {arg}")
        if value is None:
            if position >= len(args):
                raise UsageError(f"{name} option requires 1 argument")
            value = args[position]
            position += 1
        key = VALUE_OPTIONS[name]
        if key in ("init", "update"):
            options[key] += [m.strip() for m in value.split(",") if m.strip()]
        else:
            options[key] = value
    # Like Odoo since 15.0: asking for tags asks for the tests.
    if options.get("test_tags"):
        options["test_enable"] = True
    return options


def read_config(options):
    """odoo.conf's [options] under the command line's own values."""
    path = options.get("config") or os.environ.get("ODOO_RC") or CONF
    conf = configparser.ConfigParser(interpolation=None)
    conf.read(path)
    merged = dict(conf["options"]) if conf.has_section("options") else {}
    for key, value in options.items():
        if value not in (None, [], ""):
            merged[key] = value
    merged.setdefault("init", [])
    merged.setdefault("update", [])
    merged["config"] = path
    return merged


def demo_enabled(config):
    value = str(config.get("without_demo") or "").strip().lower()
    return value in ("", "false", "0", "none")


# ---------------------------------------------------------------------------
# Odoo's log (odoo/netsvc.py): every record as
# "%(asctime)s %(pid)s %(levelname)s %(dbname)s %(name)s: %(message)s",
# a multi-line message (a traceback) continuing on the lines below.

class Log:
    def __init__(self, config):
        self.dbname = "?"
        logfile = config.get("logfile")
        self.stream = open(logfile, "a", buffering=1) if logfile else sys.stderr

    def write(self, level, logger, message):
        now = time.time()
        stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(now)) + ",%03d" % int(now % 1 * 1000)
        self.stream.write(f"{stamp} {os.getpid()} {level} {self.dbname} {logger}: {message}\n")
        self.stream.flush()

    def info(self, logger, message):
        self.write("INFO", logger, message)

    def warning(self, logger, message):
        self.write("WARNING", logger, message)

    def error(self, logger, message):
        self.write("ERROR", logger, message)

    def critical(self, logger, message):
        self.write("CRITICAL", logger, message)


# ---------------------------------------------------------------------------
# Add-ons: folders with a __manifest__.py on the addons path. The stand-in
# reads an optional standin.json beside the manifest for what "installing"
# does: {"tables": {"x_name": ["col type", ...]}} created or altered,
# "load_error": "ExcType: message" (the module fails to import),
# "demo_error": "ExcType: message" (its demo data fails), "crash":
# "ExcType: message" (odoo-bin dies with a traceback). Tests are described
# in tests/standin.json: {"tests": [{"file": "test_x.py", "class": "TestX",
# "tags": ["post_install", "-at_install"], "methods": {"test_a": "pass",
# "test_b": {"fail": "1 != 2"}, "test_c": {"error": "KeyError: 'x'"}}}]}.

BUILTIN = {"base": {"name": "Base", "version": "1.3", "depends": [], "demo": [], "data": []}}
IDENTIFIER = re.compile(r"^[a-z_][a-z0-9_]*$")


class AddonError(Exception):
    pass


def find_addons(config):
    found = {}
    for entry in str(config.get("addons_path") or "").split(","):
        folder = entry.strip()
        if not folder or not os.path.isdir(folder):
            continue
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if name not in found and os.path.isfile(os.path.join(path, "__manifest__.py")):
                found[name] = path
    return found


def read_manifest(path):
    with open(os.path.join(path, "__manifest__.py"), encoding="utf-8") as f:
        manifest = ast.literal_eval(f.read())
    manifest.setdefault("depends", [])
    manifest.setdefault("demo", [])
    manifest.setdefault("data", [])
    manifest.setdefault("version", "1.0")
    return manifest


def read_json(path, default):
    if not os.path.isfile(path):
        return default
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def full_version(version):
    """Odoo stores a module's version prefixed with the series."""
    return version if version.startswith(SERIES + ".") else f"{SERIES}.{version}"


def exception_of(text):
    """An exception instance from "ExcType: message"."""
    kind, _, message = str(text).partition(": ")
    cls = getattr(builtins, kind, None)
    if not (isinstance(cls, type) and issubclass(cls, BaseException)):
        cls = type(kind, (Exception,), {})
    return cls(message)


class Registry:
    """The modules of one database and the connection to it."""

    def __init__(self, config, log):
        self.config = config
        self.log = log
        self.addons = find_addons(config)
        self.conn = None

    def manifest(self, name):
        if name in BUILTIN and name not in self.addons:
            return BUILTIN[name]
        return read_manifest(self.addons[name])

    def exists(self, name):
        return name in BUILTIN or name in self.addons

    def closure(self, names):
        """`names` and everything they depend on, dependencies first."""
        ordered, seen = [], set()

        def visit(name, chain):
            if name in seen:
                return
            if name in chain:
                raise AddonError(f"circular dependency: {' -> '.join(chain + [name])}")
            if not self.exists(name):
                raise AddonError(f"module {name}: not installable, skipped")
            for dependency in ["base"] + list(self.manifest(name)["depends"]):
                if dependency != name:
                    visit(dependency, chain + [name])
            seen.add(name)
            ordered.append(name)

        for name in names:
            visit(name, [])
        return ordered

    # -- the database --------------------------------------------------------

    def connect(self, dbname):
        settings = dict(host=self.config.get("db_host") or None, port=self.config.get("db_port") or None,
                        user=self.config.get("db_user") or None,
                        password=self.config.get("db_password") or None, connect_timeout=10)
        try:
            self.conn = psycopg2.connect(dbname=dbname, **settings)
            return False
        except psycopg2.OperationalError as e:
            if f'database "{dbname}" does not exist' not in str(e):
                raise
        # Odoo creates the database named by -d when there is none.
        admin = psycopg2.connect(dbname="postgres", **settings)
        admin.autocommit = True
        with admin.cursor() as cur:
            cur.execute(f'CREATE DATABASE "{dbname}" ENCODING \'unicode\' TEMPLATE template0')
        admin.close()
        self.log.info("odoo.service.db", f"Create database `{dbname}`.")
        self.conn = psycopg2.connect(dbname=dbname, **settings)
        return True

    def ensure_base(self):
        with self.conn.cursor() as cur:
            cur.execute("CREATE TABLE IF NOT EXISTS ir_module_module (id serial primary key, "
                        "name varchar not null unique, state varchar not null, latest_version varchar, "
                        "demo boolean not null default false, write_date timestamp default now())")
        self.conn.commit()

    def installed(self):
        with self.conn.cursor() as cur:
            cur.execute("SELECT name FROM ir_module_module WHERE state = 'installed' ORDER BY id")
            return [r[0] for r in cur.fetchall()]

    def record(self, name, demo):
        version = full_version(str(self.manifest(name)["version"]))
        with self.conn.cursor() as cur:
            cur.execute("INSERT INTO ir_module_module (name, state, latest_version, demo) "
                        "VALUES (%s, 'installed', %s, %s) ON CONFLICT (name) DO UPDATE SET "
                        "state = 'installed', latest_version = excluded.latest_version, "
                        "demo = ir_module_module.demo OR excluded.demo, write_date = now()",
                        (name, version, demo))

    def apply_tables(self, name, spec):
        with self.conn.cursor() as cur:
            for table, columns in (spec.get("tables") or {}).items():
                if not IDENTIFIER.match(table):
                    raise AddonError(f"module {name}: bad table name {table!r}")
                cur.execute(f'CREATE TABLE IF NOT EXISTS "{table}" (id serial primary key)')
                for column in columns:
                    column_name, _, column_type = column.partition(" ")
                    if not IDENTIFIER.match(column_name) or not re.match(r"^[a-z ]+$", column_type or "x"):
                        raise AddonError(f"module {name}: bad column {column!r}")
                    cur.execute(f'ALTER TABLE "{table}" ADD COLUMN IF NOT EXISTS "{column_name}" '
                                f'{column_type or "varchar"}')


def check_loadable(registry, name):
    """Odoo imports the add-on's package: a syntax error or a failing import
    stops the registry."""
    if name in BUILTIN and name not in registry.addons:
        return
    path = registry.addons[name]
    init = os.path.join(path, "__init__.py")
    if os.path.isfile(init):
        with open(init, encoding="utf-8") as f:
            compile(f.read(), init, "exec")
    spec = read_json(os.path.join(path, "standin.json"), {})
    if spec.get("load_error"):
        raise exception_of(spec["load_error"])


def linger(spec):
    """"sleep": seconds a module takes to load, for the tests that interrupt a
    run while it is under way."""
    if spec.get("sleep"):
        time.sleep(float(spec["sleep"]))


def load_module(registry, name, index, count, demo):
    """One module's install or update, as loading.py logs it."""
    log = registry.log
    begin = time.time()
    log.info("odoo.modules.loading", f"Loading module {name} ({index}/{count})")
    try:
        check_loadable(registry, name)
    except Exception:
        log.critical("odoo.modules.module", f"Couldn't load module {name}")
        raise
    spec = {} if name not in registry.addons else read_json(os.path.join(registry.addons[name], "standin.json"), {})
    if spec.get("crash"):
        crash = exception_of(spec["crash"])
        crash.standin_crash = True
        raise crash
    linger(spec)
    log.info("odoo.modules.registry", f"module {name}: creating or updating database tables")
    registry.apply_tables(name, spec)
    manifest = registry.manifest(name)
    for data in manifest["data"]:
        log.info("odoo.modules.loading", f"loading {name}/{data}")
    demo_loaded = False
    if demo and manifest["demo"]:
        try:
            if spec.get("demo_error"):
                raise exception_of(spec["demo_error"])
            for data in manifest["demo"]:
                log.info("odoo.modules.loading", f"loading {name}/{data}")
            demo_loaded = True
        except Exception:
            log.warning("odoo.modules.loading",
                        f"Module {name} demo data failed to install, installed without demo data\n"
                        + traceback.format_exc().rstrip("\n"))
    registry.record(name, demo_loaded)
    registry.conn.commit()
    log.info("odoo.modules.loading",
             f"Module {name} loaded in {time.time() - begin:.2f}s, 0 queries")


# ---------------------------------------------------------------------------
# Tests: Odoo's tags (odoo/tests/tag_selector.py) and result lines
# (odoo/tests/result.py).

TAG_SPEC = re.compile(r"^([+-]?)(\*|\w*)(?:/([\w/]*))?(?::(\w*))?(?:\.(\w*))?$")


class TagsSelector:
    def __init__(self, spec):
        self.include, self.exclude = [], []
        for item in (s.strip() for s in (spec or "").split(",")):
            if not item:
                continue
            match = TAG_SPEC.match(item)
            if not match:
                raise UsageError(f"invalid test-tags spec: {item}")
            sign, tag, module, klass, method = match.groups()
            include = sign != "-"
            if not tag and include:
                tag = "standard"
            elif not tag or tag == "*":
                tag = None
            (self.include if include else self.exclude).append((tag, module or None, klass or None,
                                                                method or None))
        if not self.include:
            self.include.append(("standard", None, None, None))

    @staticmethod
    def matches(selector, tags, module, klass, method):
        tag, want_module, want_class, want_method = selector
        return ((tag is None or tag in tags) and (want_module is None or want_module == module)
                and (want_class is None or want_class == klass) and (want_method is None or want_method == method))

    def check(self, tags, module, klass, method):
        if any(self.matches(s, tags, module, klass, method) for s in self.exclude):
            return False
        return any(self.matches(s, tags, module, klass, method) for s in self.include)


def test_cases(registry, module):
    """Every (file, class, method, outcome, tags) the add-on describes."""
    if module not in registry.addons:
        return []
    described = read_json(os.path.join(registry.addons[module], "tests", "standin.json"), {})
    cases = []
    for entry in described.get("tests", []):
        tags = {"standard", "at_install", module}
        for tag in entry.get("tags", []):
            if tag.startswith("-"):
                tags.discard(tag[1:])
            else:
                tags.add(tag.lstrip("+"))
        for method, outcome in entry.get("methods", {}).items():
            cases.append((entry.get("file", "test_standin.py"), entry["class"], method, outcome, tags))
    return cases


class TestResult:
    def __init__(self):
        self.failures = 0
        self.errors = 0
        self.run = 0

    def update(self, other):
        self.failures += other.failures
        self.errors += other.errors
        self.run += other.run

    def __str__(self):
        return f"{self.failures} failed, {self.errors} error(s) of {self.run} tests"

    def successful(self):
        return self.failures == 0 and self.errors == 0


def traceback_text(path, method, statement, exception_line):
    return ("Traceback (most recent call last):\n"
            f'  File "{path}", line 12, in {method}\n'
            f"    {statement}\n"
            f"{exception_line}\n")


def run_test(registry, module, case, result):
    file, klass, method, outcome, _ = case
    logger = f"odoo.addons.{module}.tests.{file.removesuffix('.py')}"
    log = registry.log
    path = os.path.join(registry.addons[module], "tests", file)
    result.run += 1
    log.info(logger, f"Starting {klass}.{method} ...")
    if outcome == "pass" or not isinstance(outcome, dict):
        return
    if "fail" in outcome:
        flavour, statement = "FAIL", "self.assertTrue(False)"
        exception_line = f"AssertionError: {outcome['fail']}"
        result.failures += 1
    else:
        flavour, statement = "ERROR", "self.env['res.partner'].check()"
        exception_line = str(outcome["error"])
        result.errors += 1
    log.info(logger, "=" * 70)
    log.error(logger, f"{flavour}: {klass}.{method}\n"
              + traceback_text(path, method, statement, exception_line))


def run_tests(registry, modules, position, selector):
    result = TestResult()
    for module in modules:
        for case in test_cases(registry, module):
            _, klass, method, _, tags = case
            if position in case[4] and selector.check(tags, module, klass, method):
                run_test(registry, module, case, result)
    return result


# ---------------------------------------------------------------------------
# The server command: install and update, tests, then serve or stop.

def load_database(registry, config, report):
    """Returns the registry's exit status contribution, as preload_registries."""
    log = registry.log
    dbname = config["db_name"]
    log.dbname = dbname
    created = registry.connect(dbname)
    registry.ensure_base()
    to_init = list(config["init"])
    if created or "base" not in registry.installed():
        to_init = ["base"] + [m for m in to_init if m != "base"]
    to_update = list(config["update"])
    updating = bool(config["init"] or config["update"])
    requested = [m for m in to_init + to_update if m not in ("all", "base")]
    if to_init or to_update:
        log.info("odoo.modules.loading", "updating modules list")
        unknown = [m for m in requested if not registry.exists(m)]
        if unknown:
            log.warning("odoo.modules.loading", f"invalid module names, ignored: {', '.join(unknown)}")
        to_init = [m for m in to_init if registry.exists(m)]
        to_update = [m for m in to_update if registry.exists(m) or m == "all"]
    if "all" in to_update:
        to_update = registry.installed()
    installed = registry.installed()
    wanted = [m for m in to_init if m not in installed] + to_update
    try:
        order = registry.closure(installed + wanted)
    except AddonError as e:
        log.error("odoo.modules.graph", str(e))
        order = registry.closure(installed)
        wanted = []
    changed = [m for m in order if m in wanted or m not in installed or m in to_update]
    log.info("odoo.modules.loading", f"loading {len(order)} modules...")
    selector = TagsSelector(config.get("test_tags"))
    demo = demo_enabled(config)
    begin = time.time()
    for index, name in enumerate(order, 1):
        if name in changed:
            load_module(registry, name, index, len(order), demo)
            if config.get("test_enable"):
                tested = time.time()
                module_result = run_tests(registry, [name], "at_install", selector)
                report.update(module_result)
                if module_result.run:
                    log.info("odoo.modules.module", f"{name} tested in {time.time() - tested:.2f}s, 0 queries")
    log.info("odoo.modules.loading", f"{len(order)} modules loaded in {time.time() - begin:.2f}s, 0 queries (+0 extra)")
    log.info("odoo.modules.loading", "Modules loaded.")
    if config.get("test_enable"):
        log.info("odoo.service.server", "Starting post tests")
        begin = time.time()
        post = run_tests(registry, changed if updating else order, "post_install", selector)
        report.update(post)
        log.info("odoo.service.server", f"{post.run} post-tests in {time.time() - begin:.2f}s, 0 queries")
    registry.conn.commit()
    return 0 if report.successful() else 1


def server(argv):
    options = parse_options(argv)
    config = read_config(options)
    log = Log(config)
    log.info("odoo", f"Odoo version {SERIES}")
    log.info("odoo", f"Using configuration file at {config['config']}")
    log.info("odoo", f"addons paths: {[p.strip() for p in str(config.get('addons_path') or '').split(',') if p.strip()]}")
    if config.get("dev_mode"):
        log.info("odoo", f"dev mode: {config['dev_mode']}")
    stop = bool(config.get("stop_after_init"))
    status = 0
    if config.get("db_name") and (stop or config["init"] or config["update"]):
        report = TestResult()
        registry = Registry(config, log)
        try:
            status = load_database(registry, config, report)
        except Exception as e:
            if getattr(e, "standin_crash", False):
                raise  # leaves odoo-bin with its traceback and status 1
            log.critical("odoo.service.server", f"Failed to initialize database `{config['db_name']}`.\n"
                         + traceback.format_exc().rstrip("\n"))
            return 255
        if stop and config.get("test_enable"):
            message = f"{report} when loading database '{config['db_name']}'"
            if not report.successful():
                log.error("odoo.tests.result", message)
            elif not report.run:
                log.warning("odoo.tests.result", message)
            else:
                log.info("odoo.tests.result", message)
        log.dbname = "?"
    if stop:
        log.info("odoo.service.server", "Initiating shutdown")
        log.info("odoo.service.server", "Hit CTRL-C again or send a second signal to force the shutdown.")
        return status
    serve(config, log)
    return status


def serve(config, log):
    global CONF
    CONF = config["config"]
    if config.get("no_http"):
        log.info("odoo.service.server", "HTTP service (werkzeug) disabled")
        while True:
            time.sleep(3600)
    port = int(config.get("http_port") or PORT)
    log.info("odoo.service.server", f"HTTP service (werkzeug) running on 0.0.0.0:{port}")
    ThreadingHTTPServer(("0.0.0.0", port), Handler).serve_forever()


# ---------------------------------------------------------------------------
# `odoo-bin shell`: a script on standard input run with `env` bound, the
# transaction rolled back afterwards unless the script commits (Odoo's rule).

class Model:
    def __init__(self, env, name):
        self.env = env
        self._name = name

    def search_read(self, domain=None, fields=None, offset=0, limit=None):
        return search_read(self.env.cr, self._name, domain or [], fields, offset, limit)

    def search_count(self, domain=None):
        return len(self.search_read(domain or [], ["id"]))


class Environment:
    def __init__(self, cr, conn):
        self.cr = cr
        self.uid = 1
        self.conn = conn

    def __getitem__(self, model):
        return Model(self, model)


class Cursor:
    """psycopg2's cursor with Odoo's commit and rollback on it."""

    def __init__(self, conn):
        self.conn = conn
        self.cursor = conn.cursor()

    def execute(self, *args):
        return self.cursor.execute(*args)

    def fetchall(self):
        return self.cursor.fetchall()

    def fetchone(self):
        return self.cursor.fetchone()

    def commit(self):
        self.conn.commit()

    def rollback(self):
        self.conn.rollback()


def shell(argv):
    options = parse_options(argv)
    config = read_config(options)
    log = Log(config)
    dbname = config.get("db_name")
    if not dbname:
        sys.stderr.write("No database name given: use -d or set db_name in the configuration file\n")
        return 1
    log.dbname = dbname
    registry = Registry(config, log)
    registry.connect(dbname)
    log.info("odoo.modules.loading", "loading 1 modules...")
    log.info("odoo.modules.loading", "Modules loaded.")
    env = Environment(Cursor(registry.conn), registry.conn)
    local_vars = {"env": env, "self": env["res.users"], "odoo": None}
    if sys.stdin.isatty():
        import code
        code.interact(banner=f"env: {env!r}\nodoo stand-in shell on {dbname}", local=local_vars)
    else:
        exec(sys.stdin.read(), local_vars)
    registry.conn.rollback()
    return 0


# ---------------------------------------------------------------------------
# `odoo-bin scaffold NAME [DEST]`: a new add-on from Odoo's default template.

SCAFFOLD = {
    "__init__.py": "# -*- coding: utf-8 -*-\n\nfrom . import models\n",
    "__manifest__.py": ("# -*- coding: utf-8 -*-\n{{\n    'name': \"{name}\",\n    'summary': \"Short (1 phrase/line) "
                        "summary of the module's purpose\",\n    'author': \"My Company\",\n    'category': "
                        "'Uncategorized',\n    'version': '0.1',\n    'depends': ['base'],\n    'data': [\n"
                        "        'security/ir.model.access.csv',\n        'views/views.xml',\n    ],\n"
                        "    'demo': [\n        'demo/demo.xml',\n    ],\n}}\n"),
    "models/__init__.py": "# -*- coding: utf-8 -*-\n\nfrom . import models\n",
    "models/models.py": "# -*- coding: utf-8 -*-\n\nfrom odoo import models, fields, api\n",
    "views/views.xml": "<odoo>\n  <data>\n  </data>\n</odoo>\n",
    "security/ir.model.access.csv": "id,name,model_id:id,group_id:id,perm_read,perm_write,perm_create,perm_unlink\n",
    "demo/demo.xml": "<odoo>\n    <data>\n    </data>\n</odoo>\n",
}


def scaffold(argv):
    positional = [a for a in argv if not a.startswith("-")]
    if not positional:
        sys.stderr.write("usage: odoo-bin scaffold [-h] [-t TEMPLATE] name [dest]\n")
        return 2
    name = positional[0]
    dest = positional[1] if len(positional) > 1 else "."
    root = os.path.join(dest, name)
    for relative, text in SCAFFOLD.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.format(name=name.replace("_", " ").title()) if relative == "__manifest__.py" else text)
    return 0


COMMANDS = {"server": server, "shell": shell, "scaffold": scaffold}


def main(argv):
    command = server
    if argv and not argv[0].startswith("-"):
        if argv[0] not in COMMANDS:
            sys.stderr.write(f"Unknown command {argv[0]!r}\n")
            return 1
        command, argv = COMMANDS[argv[0]], argv[1:]
    try:
        return command(argv)
    except UsageError as e:
        sys.stderr.write(f"{USAGE}\n\nodoo-bin: error: {e}\n")
        return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
