"""How the tables of a move file become the importer's plans, subscribers and routers.

The exporting server keeps its subscribers the way FreeRADIUS's SQL schema does:

- `radgroupreply` and `radgroupcheck` hold each group's attributes; a group becomes a plan.
  Mikrotik-Rate-Limit gives the speeds ("upload/download", MikroTik's units k, M, G), and
  Session-Timeout and Idle-Timeout (seconds) the time-outs, Simultaneous-Use the number of
  logins, Max-All-Session (seconds) the time allowance; every other reply attribute stays with
  the plan as an extra attribute (a custom ISP-Plan-Class among them).
- `radusergroup` gives each user's group (the lowest priority number first).
- `radcheck` holds the passwords (attributes ending in "-Password") and other check rows; an
  Auth-Type of Reject marks a suspended subscriber. `radreply` holds per-user reply rows.
- `nas`, and the server's own client list, give the routers.
- `customers`, when present, is read by the importer itself for names and contacts.

Whatever cannot be carried over is said in `warnings`. A user name that a new subscriber may
not have (one that FreeRADIUS would never match: the subscriber form's rule) refuses the whole
import with a ValueError, before anything is saved.
"""
import re
from collections import namedtuple
from decimal import ROUND_HALF_UP, Decimal

PlanEntry = namedtuple(
    "PlanEntry",
    "name vendor download_mbps upload_mbps simultaneous_use session_timeout_minutes "
    "idle_timeout_minutes time_cap_hours extras",
)
SubscriberEntry = namedtuple("SubscriberEntry", "plan_group username status password_rows check_rows reply_rows")
RouterEntry = namedtuple("RouterEntry", "shortname nasname type secret")
Mapped = namedtuple("Mapped", "plans subscribers routers warnings")

_RATE_SIDE = re.compile(r"(\d+(?:\.\d+)?)([kKmMgG]?)\Z")
_UNIT_MBPS = {"": Decimal("0.000001"), "k": Decimal("0.001"), "m": Decimal(1), "g": Decimal(1000)}


def _text(value):
    return "" if value is None else str(value)


def _whole(value):
    """A non-negative whole number from a text, or None."""
    text = _text(value).strip()
    return int(text) if text.isascii() and text.isdigit() else None


def _mbps(side):
    m = _RATE_SIDE.match(side)
    if not m:
        return None
    return Decimal(m.group(1)) * _UNIT_MBPS[m.group(2).lower()]


def _rate(value):
    """(upload, download) in Mbit/s from a MikroTik rate text, or None when unreadable. Only the
    first word counts (burst settings may follow it)."""
    words = _text(value).split()
    sides = words[0].split("/") if words else []
    if len(sides) != 2:
        return None
    up, down = _mbps(sides[0]), _mbps(sides[1])
    if up is None or down is None:
        return None
    return up, down


def _whole_mbps(speed, plan, rate, warnings):
    if speed == 0:
        return None
    whole = max(1, int(speed.to_integral_value(ROUND_HALF_UP)))
    if whole != speed:
        warnings.append("Plan %s: the rate %s was rounded to whole Mbit/s (%d)." % (plan, rate, whole))
    return whole


def _minutes(seconds, plan, attribute, warnings):
    minutes = -(-seconds // 60)
    if minutes * 60 != seconds:
        warnings.append("Plan %s: %s of %d seconds was rounded up to %d minutes." % (plan, attribute, seconds, minutes))
    return minutes


def _groups(rows, column="groupname"):
    """Rows by group, groups in the order they first appear."""
    grouped = {}
    for row in rows:
        grouped.setdefault(_text(row.get(column)), []).append(row)
    return grouped


def _plan(name, replies, checks, warnings):
    vendor = "other"
    down = up = session = idle = time_cap = None
    simultaneous = None
    extras = []
    for row in replies:
        attribute, value = _text(row.get("attribute")), _text(row.get("value"))
        if attribute.startswith("Mikrotik-"):
            vendor = "mikrotik"
        if attribute == "Mikrotik-Rate-Limit" and _rate(value):
            speeds = _rate(value)
            up = _whole_mbps(speeds[0], name, value, warnings)
            down = _whole_mbps(speeds[1], name, value, warnings)
        elif attribute == "Session-Timeout" and _whole(value) is not None:
            session = _minutes(_whole(value), name, attribute, warnings)
        elif attribute == "Idle-Timeout" and _whole(value) is not None:
            idle = _minutes(_whole(value), name, attribute, warnings)
        else:
            if attribute == "Mikrotik-Rate-Limit":
                warnings.append("Plan %s: the rate %s is not readable; it is kept as an attribute." % (name, value))
            extras.append((attribute, value))
    for row in checks:
        attribute, value = _text(row.get("attribute")), _text(row.get("value"))
        if attribute == "Simultaneous-Use" and _whole(value) is not None:
            simultaneous = _whole(value)
        elif attribute == "Max-All-Session" and _whole(value) is not None:
            hours = (Decimal(_whole(value)) / 3600).quantize(Decimal("0.1"), ROUND_HALF_UP)
            if hours * 3600 != _whole(value):
                warnings.append("Plan %s: the time allowance of %s seconds was rounded to %s hours." % (name, value, hours))
            time_cap = hours
        else:
            warnings.append("Plan %s: the check attribute %s is not imported." % (name, attribute))
    return PlanEntry(name, vendor, down, up, simultaneous, session, idle, time_cap, extras)


def _priority(row):
    try:
        return int(_text(row.get("priority")).strip() or 0)
    except ValueError:
        return 0


def _triple(row):
    return (_text(row.get("attribute")), _text(row.get("op")), _text(row.get("value")))


def _subscribers(tables, warnings):
    from apps.radius import values

    checks = _groups(tables.get("radcheck", []), "username")
    replies = _groups(tables.get("radreply", []), "username")
    memberships = _groups(tables.get("radusergroup", []), "username")
    names = list(dict.fromkeys([*checks, *replies, *memberships]))
    entries = []
    for name in names:
        problem = values.username_problem(name)
        if problem:
            raise ValueError("The user name %r cannot be imported: %s" % (name, problem))
        groups = [_text(r.get("groupname")) for r in sorted(memberships.get(name, []), key=_priority)]
        plan_group = groups[0] if groups else None
        if len(set(groups)) > 1:
            warnings.append("User %s is in several groups (%s); the plan is %s."
                            % (name, ", ".join(dict.fromkeys(groups)), plan_group))
        status = "active"
        passwords, other = [], []
        for row in checks.get(name, []):
            attribute, op, value = _triple(row)
            if attribute == "Auth-Type" and value.lower() == "reject":
                status = "suspended"
            elif attribute.endswith("-Password"):
                passwords.append((attribute, op, value))
            else:
                other.append((attribute, op, value))
        entries.append(SubscriberEntry(plan_group, name, status, passwords, other,
                                       [_triple(r) for r in replies.get(name, [])]))
    return entries


def _routers(nas_rows, clients, warnings):
    routers, secrets = [], {}
    for row in nas_rows:
        nasname = _text(row.get("nasname"))
        routers.append(RouterEntry(_text(row.get("shortname")), nasname, _text(row.get("type")),
                                   _text(row.get("secret"))))
        secrets.setdefault(nasname, _text(row.get("secret")))
    for row in clients:
        address = _text(row.get("ipaddr") or row.get("nasname"))
        secret = _text(row.get("secret"))
        if address in secrets:
            if secrets[address] != secret:
                warnings.append("The client %s is listed twice with different secrets; the first one is kept."
                                % address)
            continue
        secrets[address] = secret
        routers.append(RouterEntry(_text(row.get("shortname")), address,
                                   _text(row.get("nastype") or row.get("type")), secret))
    return routers


def build(tables, clients):
    """The plans, subscribers, routers and warnings of a move file's tables and clients."""
    warnings = []
    replies = _groups(tables.get("radgroupreply", []))
    checks = _groups(tables.get("radgroupcheck", []))
    plans = [_plan(name, replies.get(name, []), checks.get(name, []), warnings)
             for name in dict.fromkeys([*replies, *checks])]
    subscribers = _subscribers(tables, warnings)
    routers = _routers(tables.get("nas", []), clients or [], warnings)
    return Mapped(plans, subscribers, routers, warnings)


def server_name(facts):
    """The exporting server's name from its facts, or "" when it did not say."""
    name = facts.get("server") if isinstance(facts, dict) else None
    return name.strip() if isinstance(name, str) else ""
