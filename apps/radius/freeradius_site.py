"""The part of FreeRADIUS's configuration that the host owns (the system writes only the directory
modules, their CA files and the two directory policies), applied to a FreeRADIUS configuration
directory laid out as Debian ships it (/etc/freeradius/3.0, or a copy of it).

`configure(raddb, db)` turns such a directory into the stand-in's server:

- sites-enabled/quorvane (from apps/radius/freeradius/quorvane): one virtual server whose
  authorize section runs `filter_username`, then `ldap_backend_select`, then `sql`, then `pap`;
  `Auth-Type LDAP` calls `ldap_backend_authenticate`; accounting and post-auth go to `sql`. The
  stock sites (default, inner-tunnel) and the eap module, which needs them, are removed.
- policy.d/ldap_backend_select and policy.d/ldap_backend_authenticate, as `bastrovel` writes them
  while no Organization uses a directory, when they are not there yet: the site names them, so
  FreeRADIUS starts before `bastrovel` has ever run. Policies already installed are kept.
- mods-enabled/sql: the SQL module instance named `sql` on the host's PostgreSQL database, reading
  the routers (clients) from the nas table when FreeRADIUS starts, with Debian's stock queries
  except the post-auth one, replaced by apps/radius/freeradius/post-auth.conf (which never stores
  a typed password and keeps one reason per answer), and the one that reads a login's check
  rows, replaced by apps/radius/freeradius/authorize.conf (a router of one Organization refuses
  another Organization's subscribers and vouchers; the database function it calls is made on
  every migrate). Groups are not read: the host keeps none. Its pool holds up to one connection
  per server thread, so a login never finds every connection taken. clients.conf is emptied:
  routers are Nas rows.
- radiusd.conf: no proxying (proxy.conf, the realms and home servers, is not read, so nothing is
  proxied and no proxy socket is opened), room to track the requests of a burst of logins
  (MAX_REQUESTS), and optionally its own run and log directories.

A directory Organization's user name reaches the policies' SQL through FreeRADIUS's SQL escaping,
so a name with characters outside the sql module's safe_characters (an apostrophe, say) never
matches its subscriber row: such a login is refused as "quorvane: not a subscriber".
"""
import os
import re
import shutil
import string
from pathlib import Path

TEMPLATES = Path(__file__).resolve().parent / "freeradius"
DEBIAN_RADDB = "/etc/freeradius/3.0"
STOCK_QUERIES = "mods-config/sql/main/postgresql/queries.conf"

# Why the site refuses a login that a router of one Organization sends for another
# Organization's subscriber or voucher (radpostauth.reason); the text is also in login_rows.sql.
REJECT_FOREIGN_ROUTER = "quorvane: router of another organization"

# How many requests FreeRADIUS tracks at once. It keeps every answered request for a few seconds
# (cleanup_delay) to answer a router's retransmission, and drops every new request past this
# number: at the 4,000-5,000 logins a second that one machine answered, Debian's 16,384 was
# within a factor of two of being reached (8,000 was). About 12 KB of memory each.
MAX_REQUESTS = 32768


def _quote(value):
    """A single-quoted FreeRADIUS configuration string (no expansion happens inside one)."""
    text = str(value)
    if any(ord(c) < 32 for c in text):
        raise ValueError("configuration values must not hold control characters")
    return "'%s'" % text.replace("\\", "\\\\").replace("'", "\\'")


def post_auth_query():
    return (TEMPLATES / "post-auth.conf").read_text()


def authorize_queries():
    return (TEMPLATES / "authorize.conf").read_text()


def _replace(stock, pattern, text, what, stock_path):
    m = re.search(pattern, stock, re.M | re.S)
    if not m:
        raise ValueError("no %s in %s" % (what, stock_path))
    return stock[:m.start()] + text + stock[m.end():]


def queries_text(stock_path):
    """Debian's stock PostgreSQL queries with the host's post-auth query and its check query
    (apps/radius/freeradius/authorize.conf) in place of the stock ones."""
    stock = Path(stock_path).read_text()
    stock = _replace(stock, r"^post-auth \{\n.*?^\}\n?", post_auth_query(), "post-auth section", stock_path)
    return _replace(stock, r"^authorize_check_query = \"\\\n.*?\"\n", authorize_queries(), "authorize_check_query",
                    stock_path)


def sql_instance(db, queries, read_clients=True, pool_start=0):
    """The `sql` module block on the database described by a Django settings dict, with the
    query configuration text `queries` inline."""
    clients = "yes" if read_clients else "no"
    return f"""sql {{
    dialect = "postgresql"
    driver = "rlm_sql_postgresql"
    server = {_quote(db.get("HOST") or "127.0.0.1")}
    port = {int(db.get("PORT") or 5432)}
    login = {_quote(db["USER"])}
    password = {_quote(db.get("PASSWORD") or "")}
    radius_db = {_quote(db["NAME"])}
    acct_table1 = "radacct"
    acct_table2 = "radacct"
    postauth_table = "radpostauth"
    authcheck_table = "radcheck"
    groupcheck_table = "radgroupcheck"
    authreply_table = "radreply"
    groupreply_table = "radgroupreply"
    usergroup_table = "radusergroup"
    client_table = "nas"
    read_clients = {clients}
    # The host writes no group rows: a group query would find nothing at every login.
    read_groups = no
    delete_stale_sessions = yes
    group_attribute = "SQL-Group"
    postgresql {{
        send_application_name = yes
    }}
    # A server thread holds at most one connection at a time, and a request that finds every
    # connection taken is refused at once ("No connections available"): one per thread.
    pool {{
        start = {int(pool_start)}
        min = 0
        max = ${{thread[pool].max_servers}}
        spare = ${{thread[pool].max_spare_servers}}
        uses = 0
        retry_delay = 1
        lifetime = 0
        idle_timeout = 60
    }}
{queries}
}}
"""


def _edit_radiusd_conf(path, run_dir=None, log_dir=None):
    text = path.read_text()
    # proxy_requests stays on: when it is off, FreeRADIUS 3.2 records "Cannot proxy packets
    # unless 'proxy_requests = yes'" as a module failure of every request. Without proxy.conf
    # there is no realm or home server, so nothing is proxied.
    text = re.sub(r"^proxy_requests\s*=.*$", "proxy_requests = yes", text, flags=re.M)
    text = re.sub(r"^\$INCLUDE proxy\.conf$", "#$INCLUDE proxy.conf", text, flags=re.M)
    text = re.sub(r"^max_requests\s*=.*$", "max_requests = %d" % MAX_REQUESTS, text, flags=re.M)
    if run_dir:
        text = re.sub(r"^run_dir\s*=.*$", "run_dir = %s" % run_dir, text, flags=re.M)
    if log_dir:
        text = re.sub(r"^logdir\s*=.*$", "logdir = %s" % log_dir, text, flags=re.M)
    path.write_text(text)


def _write_private(path, text, group):
    """Root-owned, readable by FreeRADIUS's group only, as installed FreeRADIUS files are (the sql
    module's holds the database password)."""
    path.write_text(text)
    os.chmod(path, 0o640)
    if os.geteuid() == 0 and group:
        try:
            shutil.chown(path, "root", group)
        except (LookupError, OSError):
            pass


def _install_first_policies(raddb, group):
    """The two directory policies as `bastrovel` renders them while no Organization uses a
    directory, each where it is missing (written as a hidden .<name>.tmp beside it, which
    FreeRADIUS never loads, then renamed)."""
    from apps.accounts import dorvanth

    for rel, text in ((dorvanth.SELECT_POLICY, dorvanth.render_select_policy(set())),
                      (dorvanth.AUTH_POLICY, dorvanth.render_auth_policy(set()))):
        target = Path(raddb) / rel
        if target.exists():
            continue
        target.parent.mkdir(parents=True, exist_ok=True)
        tmp = target.with_name("." + target.name + ".tmp")
        _write_private(tmp, text, group)
        os.replace(tmp, target)


def configure(raddb, db, ipaddr="*", auth_port=1812, acct_port=1813, run_dir=None, log_dir=None,
              group="freerad", pool_start=0):
    """Turns the Debian-layout configuration directory `raddb` into the host's server (see the
    module's docstring); `db` is a Django DATABASES entry (PostgreSQL)."""
    d = Path(raddb)
    for stock in ("sites-enabled/default", "sites-enabled/inner-tunnel", "mods-enabled/eap"):
        p = d / stock
        if p.is_symlink() or p.exists():
            p.unlink()
    site = string.Template((TEMPLATES / "quorvane").read_text())
    (d / "sites-enabled" / "quorvane").write_text(
        site.substitute(ipaddr=ipaddr, auth_port=int(auth_port), acct_port=int(acct_port)))
    _install_first_policies(d, group)
    queries = queries_text(d / STOCK_QUERIES)
    _write_private(d / "mods-enabled" / "sql", sql_instance(db, queries, pool_start=pool_start), group)
    (d / "clients.conf").write_text("# Routers are read from the nas table by the sql module (read_clients).\n")
    _edit_radiusd_conf(d / "radiusd.conf", run_dir, log_dir)


def copy_debian_config(target, source=DEBIAN_RADDB):
    """A copy of Debian's configuration directory: symbolic links kept as links, and (when run as
    root) owners and groups kept too, since FreeRADIUS reads most of it after giving up root."""
    shutil.copytree(source, target, symlinks=True)
    if os.geteuid() == 0:
        for dirpath, dirnames, filenames in os.walk(source):
            for name in [""] + dirnames + filenames:
                src = os.path.join(dirpath, name) if name else dirpath
                st = os.lstat(src)
                os.lchown(os.path.join(target, os.path.relpath(src, source)), st.st_uid, st.st_gid)
    return Path(target)
