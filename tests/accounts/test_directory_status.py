"""The directory status record from the status file and the reload marker, as the settings page
and the dashboard read it: odd files give a row, never an error."""
import json
import os

import pytest

from apps.accounts import zerbanne as z

pytestmark = pytest.mark.clock

NOW = 1_709_647_407.0  # 14:03:27 on 05 Mar 2024, UTC
APPLYING = {"state": "applying", "headline": "Applying your settings...",
            "detail": "This usually takes under a minute. This page refreshes by itself.", "when": None}
NOT_APPLIED = {"state": "none", "headline": "Not applied yet",
               "detail": "Your settings are saved, but the RADIUS server has not reported applying them.",
               "when": None}
NO_RESULT = {"state": "none", "headline": "No result recorded yet",
             "detail": "The RADIUS server has not reported a result for your organization.", "when": None}
DAMAGED = {"state": "stalled", "headline": "The RADIUS server's last report cannot be read",
           "detail": "The directory status file on this server is damaged, so it is not known whether your settings "
                     "are in force. Ask whoever runs the server to check it; the next apply writes it again.",
           "when": None}
STALLED = {"state": "stalled", "headline": "Could not confirm your settings were applied",
           "detail": "They were saved more than two minutes ago and the RADIUS server has not reported back. "
                     "Ask whoever runs the server to check it.", "when": None}


def active(when):
    return {"state": "active", "headline": "Active",
            "detail": "Connected to your directory. Your subscribers are checked against it.", "when": when}


# The report's time, NOW - 60.5, in each zone the rows are read in.
WHEN = {"UTC": "14:02:26 on 05 Mar", "America/Santiago": "11:02:26 on 05 Mar"}


@pytest.fixture(params=sorted(WHEN))
def files(tmp_path, settings, request):
    settings.TIME_ZONE = request.param

    class Files:
        when = WHEN[request.param]

        status = tmp_path / "ldap-status.json"
        marker = tmp_path / "radius-reload"

        def write(self, content):
            if isinstance(content, bytes):
                self.status.write_bytes(content)
            else:
                self.status.write_text(content if isinstance(content, str) else json.dumps(content))

        def touch(self, age):
            self.marker.write_text("x")
            os.utime(self.marker, (NOW - age, NOW - age))

        def read(self, org_id=7, now=NOW):
            return z.status_for_org(org_id, str(self.marker), str(self.status), now=now)

    return Files()


def report(**changes):
    body = {"generated_at": NOW - 60.5, "applied": True,
            "organizations": {"7": {"ok": True, "message": "Connected."}},
            "install": {"ok": True, "changed": True, "message": "Installed, and FreeRADIUS restarted normally."}}
    body.update(changes)
    return body


def test_constants_and_record_shape():
    assert z.STATUS_FILE == "/var/lib/quorvane/ldap-status.json"
    assert z.STALL_SECONDS == 120
    assert list(z._result("none", "h", "d")) == ["state", "headline", "detail", "when"]


@pytest.mark.parametrize("content, marker_age, row", [
    # No usable report: the marker alone decides, applying below 120 seconds.
    (None, 30, APPLYING),
    (None, 119, APPLYING),
    (None, 120, NOT_APPLIED),
    (None, None, NOT_APPLIED),
    # A file that is there but is no report: damaged, not "not applied yet" (but for an apply
    # in progress, which writes it again).
    (b"\xff\xfe{}", 30, APPLYING),                       # not UTF-8
    (b"\xff\xfe{}", None, DAMAGED),
    ("{\"generated_at\": ", None, DAMAGED),              # not JSON (cut short)
    (json.dumps(report())[:-40], 200, DAMAGED),
    ("[1, 2]", None, DAMAGED),                            # an array
    ("{}", 30, APPLYING),                                 # an empty object
    (report(generated_at=str(NOW - 60)), 30, APPLYING),  # a number written as text
    (report(generated_at=True), None, NOT_APPLIED),       # JSON true is no time
    ("{\"generated_at\": NaN, \"organizations\": {\"7\": {\"ok\": true}}}", None, NOT_APPLIED),
    ("{\"generated_at\": Infinity, \"organizations\": {\"7\": {\"ok\": true}}}", 30, APPLYING),
    ("{\"generated_at\": 1e300, \"organizations\": {\"7\": {\"ok\": true}}}", None, NOT_APPLIED),
    ("{\"generated_at\": 100000000000000000000, \"organizations\": {}}", None, NOT_APPLIED),
    # A marker newer than the report: applying, then stalled from 120 seconds.
    (report(generated_at=NOW - 200), 119, APPLYING),
    (report(generated_at=NOW - 200), 120, STALLED),
    # The report covers this Organization or not.
    (report(), 60.5, active(WHEN)),       # marker equal to the report: not pending
    (report(), None, active(WHEN)),
    (report(organizations={"8": {"ok": True}}), None, NO_RESULT),
    (report(organizations={"7": "ok"}), None, NO_RESULT),
    (report(organizations={}), None, NO_RESULT),
    (report(organizations=None), None, NO_RESULT),
    (report(organizations=[{"ok": True}]), None, NO_RESULT),
    (report(organizations="7"), None, NO_RESULT),
    (report(organizations=7), None, NO_RESULT),
])
def test_rows(files, content, marker_age, row):
    if content is not None:
        files.write(content)
    if marker_age is not None:
        files.touch(marker_age)
    if row.get("when") is WHEN:
        row = dict(row, when=files.when)
    assert files.read() == row


@pytest.mark.parametrize("content, marker_age, row", [
    ("[" * 100000 + "]" * 100000, None, DAMAGED),
    ("{\"a\": " * 50000 + "1" + "}" * 50000, 30, APPLYING),
], ids=["array", "object"])
def test_nested_deeper_than_the_parser_goes(files, content, marker_age, row):
    files.write(content)
    if marker_age is not None:
        files.touch(marker_age)
    assert files.read() == row


def test_a_whole_second_report_time(files):
    files.write(report(generated_at=int(NOW) - 7))
    assert files.read()["when"][2:] == ":03:20 on 05 Mar"


KEPT = " Your previous settings are still in force."
NOT_IN_FORCE = (" Until this is fixed, logins through your routers use local passwords only, so people who "
                "exist only in your directory cannot log in.")
STILL_PREVIOUS = " The RADIUS server is still using its previous configuration."
CHECK_FAILED = "The new configuration failed FreeRADIUS's own check, so the old files were put back."


@pytest.mark.parametrize("entry, install, state, headline, detail", [
    ({"ok": True}, {"ok": False, "message": CHECK_FAILED}, "install_failed", "Your settings were NOT applied",
     CHECK_FAILED + STILL_PREVIOUS),
    ({"ok": True}, {"ok": False}, "install_failed", "Your settings were NOT applied", STILL_PREVIOUS),
    ({"ok": True}, {"ok": None}, "active", "Active", None),
    ({"ok": True}, {"ok": 0}, "active", "Active", None),  # failed only when exactly false
    ({"ok": True}, None, "active", "Active", None),
    ({"ok": True}, "broken", "active", "Active", None),
    ({"ok": 1}, {"ok": True}, "active", "Active", None),
    ({"ok": False, "kept_previous": True}, None, "failed_kept", "Your new settings were NOT applied",
     "The directory test failed." + KEPT),
    ({"ok": False, "message": "Server name: bad.", "kept_previous": True}, None, "failed_kept",
     "Your new settings were NOT applied", "Server name: bad." + KEPT),
    ({"ok": "", "message": 42}, None, "failed_not_in_force", "LDAP is NOT active", "42" + NOT_IN_FORCE),
    ({"message": "No directory server name.", "kept_previous": 0}, None, "failed_not_in_force",
     "LDAP is NOT active", "No directory server name." + NOT_IN_FORCE),
])
def test_entry_rows(files, entry, install, state, headline, detail):
    body = report(organizations={"7": entry})
    if install is None:
        del body["install"]
    else:
        body["install"] = install
    files.write(body)
    got = files.read()
    assert (got["state"], got["headline"]) == (state, headline)
    if detail is not None:
        assert got["detail"] == detail
    assert got["when"] == files.when  # the report's time, not the marker's or the clock's


@pytest.mark.parametrize("zone, when", [
    ("UTC", "23:59:59 on 31 Dec"),
    ("Asia/Kolkata", "05:29:59 on 01 Jan"),
    ("America/Santiago", "20:59:59 on 31 Dec"),
])
def test_when_is_local_time_with_english_months(settings, zone, when):
    settings.TIME_ZONE = zone
    assert z._when(1_704_067_199.999) == when  # 2023-12-31 23:59:59.999 UTC


def test_org_id_is_looked_up_by_its_text(files):
    files.write(report(organizations={"7": {"ok": True}, "12": {"ok": False, "kept_previous": True}}))
    assert files.read(7)["state"] == "active"
    assert files.read(12)["state"] == "failed_kept"
    assert files.read("12")["state"] == "failed_kept"


def test_read_status(tmp_path):
    path = tmp_path / "s.json"
    assert z.read_status(str(path)) is None                  # missing
    assert z.read_status(str(tmp_path)) is None              # a directory in its place
    path.write_text("[" * 100000)
    assert z.read_status(str(path)) is None                  # nested too deep, and cut short
    path.write_text("{\"generated_at\": 1.5, \"x\": [1]}")
    assert z.read_status(str(path)) == {"generated_at": 1.5, "x": [1]}
    for odd in ("null", "\"text\"", "3", "true", "[]"):
        path.write_text(odd)
        assert z.read_status(str(path)) is None


def test_mtime_and_the_clock(files, tmp_path, clock):
    assert z._mtime(str(tmp_path / "absent")) is None
    assert z._mtime(str(tmp_path / "no-dir" / "x")) is None
    files.touch(5)
    assert z._mtime(str(files.marker)) == pytest.approx(NOW - 5)
    # Without `now` the clock decides: a marker touched just now reads as applying.
    files.marker.write_text("x")
    os.utime(files.marker, (clock.time(), clock.time()))
    assert z.status_for_org(7, str(files.marker), str(files.status)) == APPLYING
    old = clock.time() - 600
    os.utime(files.marker, (old, old))
    assert z.status_for_org(7, str(files.marker), str(files.status)) == NOT_APPLIED
