"""Usage alert rules: which levels exist, when an alert is due, and what it says.

An alert reports a whole percentage of an allowance ("data" or "time"). Of the levels a
subscriber has reached, only the highest is mailed, and only once per billing period.
"""
THRESHOLDS = (80, 100)
ALLOWANCES = ("data", "time")


def portal_url(portal_enabled, https_status):
    """The customer portal's address for alert mails, or None when there is none to give."""
    if not portal_enabled or not https_status:
        return None
    host = https_status.get("host")
    if not host:
        return None
    if https_status.get("https"):
        return "https://%s/portal/" % host
    if https_status.get("allow_http"):
        return "http://%s/portal/" % host
    return None


def reached(used, cap_gb, seconds, cap_hours):
    """Percent used per allowance: {"data": p or None, "time": p or None}."""
    # Asked for every subscriber on every run of the allowance check: kept to plain arithmetic.
    return {
        "data": float(used or 0) * 100.0 / (float(cap_gb) * 1e9) if cap_gb else None,
        "time": float(seconds or 0) * 100.0 / (float(cap_hours) * 3600.0) if cap_hours else None,
    }


def due(percents, already_sent):
    """The (allowance, threshold) pairs to mail now, data before time: for each allowance the
    highest threshold reached, unless it was already sent."""
    out = []
    for allowance in ALLOWANCES:
        p = percents.get(allowance)
        if p is None:
            continue
        level = None
        for t in THRESHOLDS:
            if p >= t:
                level = t
        if level is not None and (allowance, level) not in already_sent:
            out.append((allowance, level))
    return out


def _amounts(allowance, used, cap_gb, seconds, cap_hours):
    if allowance == "data":
        return "%.1f GB of your %s GB data allowance" % (int(used or 0) / 1e9, cap_gb)
    return "%.1f of your %s hours of connection time" % (float(seconds or 0) / 3600.0, cap_hours)


def message(allowance, threshold, *, name, org_name, used, cap_gb, seconds, cap_hours, reset,
            cap_action, slow_mbps, portal_url):
    """(subject, body) of one alert mail."""
    words = "data allowance" if allowance == "data" else "connection time"
    subject = "%s: %s, you have used %d%% of your %s" % (org_name, name, threshold, words)
    lines = [
        "Hello %s," % name,
        "",
        "You have used %s this billing period." % _amounts(allowance, used, cap_gb, seconds, cap_hours),
    ]
    if threshold >= 100:
        if cap_action == "slow" and slow_mbps:
            lines.append("Your connection is slowed to %s Mbit/s until %s." % (slow_mbps, reset))
        else:
            lines.append("Your connection is paused until %s." % reset)
    else:
        lines.append("Your allowance resets on %s." % reset)
    if portal_url:
        lines += ["", "See your usage at %s" % portal_url]
    lines += ["", org_name]
    return subject, "\n".join(lines) + "\n"
