"""Usage alert mails from the allowance check, through a real SMTP server on 127.0.0.1."""
import datetime
import io
import logging
import types

import pytest
from django.test import override_settings
from django.utils import timezone

from apps.accounts import mail, secrets
from apps.accounts.models import MailSettings, Organization
from apps.audit.models import AuditEvent
from apps.subscribers.models import AlertSent
from tests.conftest import command_lines
from tests.peers.smtp import SmtpSink, down_port

from .conftest import GB, local

pytestmark = pytest.mark.clock

D = datetime.date
START = D(2024, 3, 1)
NOT_SET_UP = "Email is not set up: no mail server is set."


@pytest.fixture
def today(monkeypatch, quillon):
    box = types.SimpleNamespace(value=D(2024, 3, 20))
    monkeypatch.setattr(quillon, "timezone", types.SimpleNamespace(localdate=lambda: box.value, now=timezone.now))
    return box


@pytest.fixture
def alerting(tenants, today, live):
    Organization.objects.update(usage_alerts_enabled=True)
    return tenants


def run():
    return command_lines("quillon")


def org_a():
    return Organization.objects.get(slug="northwind")


def failed_events():
    return list(AuditEvent.objects.filter(event="alert.failed").order_by("id").values_list("target", "summary"))


def test_an_alert_is_mailed_once_per_period(alerting, make_plan, make_sub, acct, smtp, today, caplog):
    plan = make_plan(data_cap_gb=10, time_cap_hours=2)
    ann = make_sub("ann", plan=plan, full_name="Ann Lee")
    make_sub("bob", plan=plan)  # no full name: named by user name
    make_sub("sus", plan=plan, status="suspended")
    make_sub("nomail", plan=plan, email="")
    AlertSent.objects.create(subscriber=ann, period_start=D(2024, 2, 1), allowance="data", threshold=80)
    for name in ("ann", "sus", "nomail"):
        acct(name, local(2024, 3, 2), down=8500 * 10**6)  # 85 % of the data allowance
    acct("bob", local(2024, 3, 2), seconds=7200)  # all of the connection time
    caplog.set_level(logging.WARNING)

    lines = run()

    assert lines == [
        "bob: time allowance used up (0.0 GB of 10 GB and 2.0 of 2.0 hours used; resets 1 Apr 2024) - "
        "cut off until 2024-04-01. They were not online.",
        "ann: usage alert sent (data 80%).",
        "bob: usage alert sent (time 100%).",
        "Allowance check done: 1 change(s).",
    ]
    assert [(to, m["Subject"]) for to, m in smtp.messages] == [
        (["ann@example.org"], "Northwind Net: Ann Lee, you have used 80% of your data allowance"),
        (["bob@example.org"], "Northwind Net: bob, you have used 100% of your connection time"),
    ]
    assert smtp.messages[0][1]["To"] == "ann@example.org"
    assert all(m["Date"] and m["Message-ID"] for _, m in smtp.messages)
    assert "8.5 GB of your 10 GB data allowance" in smtp.messages[0][1].get_content()
    assert list(AuditEvent.objects.filter(event="alert.sent").order_by("id").values_list("target", "summary")) == [
        ("ann", "Sent ann a 80% data allowance alert"),
        ("bob", "Sent bob a 100% connection time alert"),
    ]
    logged = [r.getMessage() for r in caplog.records if r.name == "apps.subscribers.allowance"]
    assert "Usage alert sent: ann, data 80% (period from 2024-03-01)" in logged
    assert sorted(AlertSent.objects.filter(period_start=START).values_list("subscriber__username", "allowance",
                                                                           "threshold")) == [
        ("ann", "data", 80), ("bob", "time", 100)]

    assert run() == ["Allowance check done: 0 change(s)."]  # nothing new in this period
    assert len(smtp.messages) == 2

    today.value = D(2024, 4, 5)  # a new period: bob's cap is lifted, ann is mailed again at 85 %
    acct("ann", local(2024, 4, 2), down=8500 * 10**6)
    assert run() == [
        "bob: allowance cap lifted. Their next login gets the plan's full speed.",
        "ann: usage alert sent (data 80%).",
        "Allowance check done: 1 change(s).",
    ]


def test_mail_not_set_up_is_recorded_once(alerting, make_sub, acct, monkeypatch):
    monkeypatch.delenv("QUORVANE_MAIL_HOST", raising=False)
    make_sub("ann", full_name="Ann")
    acct("ann", local(2024, 3, 2), down=4500 * 10**6)

    first = run()
    at_first = org_a().alerts_problem_at
    second = run()

    assert first == second == ["Northwind Net: usage alerts not sent - " + NOT_SET_UP, "Allowance check done: 0 change(s)."]
    assert org_a().alerts_problem == NOT_SET_UP
    assert org_a().alerts_problem_at > at_first
    assert failed_events() == [("Northwind Net", "Usage alerts could not be sent: " + NOT_SET_UP)]
    assert not AlertSent.objects.exists()


@pytest.mark.parametrize("server", ["refusing", "down"])
def test_a_failing_server_sets_the_problem_and_the_run_goes_on(
    alerting, make_plan, make_sub, acct, monkeypatch, server
):
    if server == "refusing":
        sink = SmtpSink(refusing=True)
        port = sink.port
        why_part = "The mail server refused to deliver to "
    else:
        sink, port = None, down_port()
        why_part = "127.0.0.1 port %d could not be reached: the connection was refused or not answered in time." % port
    monkeypatch.setenv("QUORVANE_MAIL_HOST", "127.0.0.1")
    monkeypatch.setenv("QUORVANE_MAIL_PORT", str(port))
    monkeypatch.setenv("QUORVANE_MAIL_SECURITY", "none")
    monkeypatch.setenv("QUORVANE_MAIL_FROM", "alerts@isp.example")
    if sink:
        sink.__enter__()  # after the environment is set (see the smtp fixture)
    try:
        make_sub("ann")
        make_sub("amy")
        make_sub("zed", org=alerting.other_org, plan=make_plan(org=alerting.other_org, data_cap_gb=5))
        for name in ("ann", "amy", "zed"):
            acct(name, local(2024, 3, 2), down=4500 * 10**6)
        acct("zed", local(2024, 3, 3), down=1 * GB)  # zed is over: capped after Northwind's failure

        lines = run()
        problem = org_a().alerts_problem
        assert why_part in problem
        assert lines[0] == "Northwind Net: usage alerts not sent - " + problem
        assert lines[1].startswith("zed: data allowance used up")
        assert lines[2].startswith("Southpole Link: usage alerts not sent - ")
        assert run()[0] == lines[0]
        assert [t for t, _ in failed_events()] == ["Northwind Net", "Southpole Link"]  # once each
        assert not AlertSent.objects.exists()
    finally:
        if sink:
            sink.stop()

    good = SmtpSink()
    monkeypatch.setenv("QUORVANE_MAIL_PORT", str(good.port))
    with good:  # the server works again: alerts go out and the problem is cleared
        lines = run()
        assert "ann: usage alert sent (data 80%)." in lines and "amy: usage alert sent (data 80%)." in lines
        assert (org_a().alerts_problem, org_a().alerts_problem_at) == ("", None)


def test_a_failed_second_alert_stops_the_organizations_mailing(alerting, make_plan, make_sub, acct, monkeypatch):
    plan = make_plan(data_cap_gb=10, time_cap_hours=10)
    make_sub("ann", plan=plan)
    make_sub("bob", plan=plan)
    for name in ("ann", "bob"):
        acct(name, local(2024, 3, 2), down=8500 * 10**6, seconds=8 * 3600 + 60)
    sink = SmtpSink(refuse_after=1)
    for k, v in sink.env().items():
        monkeypatch.setenv(k, v)
    with sink:
        lines = run()
    assert lines[0] == "ann: usage alert sent (data 80%)."
    assert lines[1].startswith("Northwind Net: usage alerts not sent - ")
    assert list(AlertSent.objects.values_list("subscriber__username", "allowance")) == [("ann", "data")]
    assert AuditEvent.objects.filter(event="alert.sent").count() == 1


def test_a_line_break_in_a_name_is_refused_not_mailed(alerting, make_sub, acct, smtp):
    make_sub("ann", full_name="Ann\r\nBcc: victim@example.net")
    acct("ann", local(2024, 3, 2), down=4500 * 10**6)
    lines = run()
    assert lines[0] == (
        "Northwind Net: usage alerts not sent - The email to ann@example.org could not be sent because "
        "its subject holds a line break."
    )
    assert smtp.messages == []


def test_reasons_are_stored_cut_and_audited_when_they_change(alerting, make_sub, acct, monkeypatch, quillon):
    make_sub("ann")
    reason = types.SimpleNamespace(text="")
    monkeypatch.setattr(quillon, "mail", types.SimpleNamespace(settings_for=lambda org: (None, "server", reason.text)))
    long_a, b = "a" * 400, "b"

    for text in (long_a, long_a, b, long_a):
        reason.text = text
        lines = run()
        assert lines[0] == "Northwind Net: usage alerts not sent - Email is not set up: %s." % text

    assert len(org_a().alerts_problem) == 300
    # The second run's reason equals the stored one after the cut: no event for it.
    assert [s for _, s in failed_events()] == [
        "Usage alerts could not be sent: Email is not set up: %s." % t for t in (long_a, b, long_a)
    ]


@pytest.mark.parametrize("stored, saves", [("Mail server was down.", 1), ("", 0)])
def test_a_clean_pass_clears_a_stored_problem(alerting, make_sub, smtp, stored, saves, django_assert_num_queries):
    make_sub("ann")  # nothing used: no alert due
    Organization.objects.filter(slug="northwind").update(alerts_problem=stored, alerts_problem_at=timezone.now() if stored else None)
    from apps.subscribers.management.commands.quillon import Command

    org = org_a()
    subs = list(org.subscribers.select_related("plan"))
    totals = {"ann": {"used": 0, "seconds": 0, "start": START, "reset": D(2024, 4, 1)}}
    with django_assert_num_queries(2 + saves):  # mail settings, alerts sent, the save
        Command(stdout=io.StringIO())._alerts(org, subs, totals)
    assert (org_a().alerts_problem, org_a().alerts_problem_at) == ("", None)


@pytest.mark.parametrize(
    "to, subject, why",
    [
        ("ann@example.org\r\nBcc: x@example.net", "Hi", "its address is not valid"),
        ("ann@example.org\nBcc: x@example.net", "Hi", "its address is not valid"),
        ("ann@example.org, x@example.net", "Hi", "its address is not valid"),
        ("", "Hi", "its address is not valid"),
        (None, "Hi", "its address is not valid"),
        ("ann@example.org", "Hi\nBcc: x@example.net", "its subject holds a line break"),
    ],
)
def test_send_refuses_header_injection(tenants, smtp, to, subject, why):
    ok, text = mail.send(tenants.org, to, subject, "body")
    assert ok is False and why in text and "\n" not in text and "\r" not in text
    assert smtp.messages == []


def test_send_over_an_organizations_own_server_and_never_leaks_the_password(tenants, smtp, monkeypatch):
    monkeypatch.delenv("QUORVANE_MAIL_HOST")
    row = MailSettings.objects.create(
        organization=tenants.org, use_own_server=True, smtp_host="127.0.0.1", smtp_port=smtp.port,
        smtp_security="none", from_address="noc@northwind.example", from_name="Northwind NOC",
        reply_to="help@northwind.example",
    )
    assert mail.send(tenants.org, "ann@example.org", "Usage", "text") == (True, "The mail server accepted the email.")
    msg = smtp.messages[0][1]
    assert (msg["From"], msg["Reply-To"]) == ("Northwind NOC <noc@northwind.example>", "help@northwind.example")

    row.smtp_username = "noc"
    row.smtp_password_encrypted = secrets.encrypt("hunter2-secret", secrets.mail_purpose(tenants.org.pk))
    row.save()
    ok, why = mail.send(tenants.org, "ann@example.org", "Usage", "text")  # the sink offers no AUTH
    assert ok is False and why and "hunter2" not in why

    with override_settings(SECRETS_KEY=""):  # no key at all: that is what the owner learns
        assert mail.settings_for(tenants.org)[2] == "the key for stored secrets is missing or not valid on this server"
        assert mail.send(tenants.org, "ann@example.org", "Usage", "text")[0] is False
    with override_settings(SECRETS_KEY="A" * 43 + "="):  # another key: the password must be entered again
        assert "password cannot be read" in mail.settings_for(tenants.org)[2]
