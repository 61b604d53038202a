"""Fixtures of the plan and pool page tests: records of org A, a valid plan post, helpers."""
import pytest
from django.contrib.messages import get_messages


@pytest.fixture
def plan(tenants):
    from apps.subscribers.models import Plan

    return Plan.objects.create(organization=tenants.org, name="Home 50/10", vendor="mikrotik",
                               download_mbps=50, upload_mbps=10)


@pytest.fixture
def other_plan(tenants):
    from apps.subscribers.models import Plan

    return Plan.objects.create(organization=tenants.other_org, name="Far away", download_mbps=5, upload_mbps=1)


def plan_data(org, **changes):
    """Everything the plan form posts, valid as it stands; `changes` replace single fields."""
    data = {
        "organization": str(org.pk), "name": "Home 50/10", "vendor": "mikrotik",
        "download_mbps": "50", "upload_mbps": "10", "primary_profile_name": "", "secondary_profile_name": "",
        "shaping_rate_kbps": "", "simultaneous_use": "1", "session_timeout_minutes": "",
        "idle_timeout_minutes": "", "data_cap_gb": "", "time_cap_hours": "", "cap_counts": "False",
        "cap_action": "cut", "cap_slow_download_mbps": "", "cap_slow_upload_mbps": "", "is_active": "on",
    }
    data.update({k: ("" if v is None else str(v)) for k, v in changes.items()})
    return data


def plan_data_of(plan, **changes):
    """The post of the plan's edit form as it stands."""
    data = plan_data(
        plan.organization, name=plan.name, vendor=plan.vendor, download_mbps=plan.download_mbps,
        upload_mbps=plan.upload_mbps, simultaneous_use=plan.simultaneous_use,
    )
    data.update({k: ("" if v is None else str(v)) for k, v in changes.items()})
    return data


def messages_of(response):
    """(level tag, text) of each flash message the response's request added."""
    return [(m.level_tag, m.message) for m in get_messages(response.wsgi_request)]


@pytest.fixture
def speed_calls(monkeypatch):
    """Replaces live.apply_speed by a recorder; `.answer` is what it returns."""
    from apps.subscribers import live

    class Recorder(list):
        answer = (True, "pushed")

        def __call__(self, organization, usernames, rate, actor, reason, headline):
            from django.db import connection

            self.append({
                "organization": organization, "usernames": list(usernames), "rate": rate, "actor": actor,
                "reason": reason, "headline": headline, "in_transaction": connection.in_atomic_block,
            })
            return self.answer

    recorder = Recorder()
    monkeypatch.setattr(live, "apply_speed", recorder)
    return recorder


@pytest.fixture
def sync_calls(monkeypatch):
    """Counts Plan.sync_to_radius calls (and still runs them); `.fail` makes them raise."""
    from apps.subscribers.models import Plan

    original = Plan.sync_to_radius

    class Counter(list):
        fail = False

    calls = Counter()

    def sync(self):
        calls.append(self.pk)
        if calls.fail:
            raise RuntimeError("RADIUS tables unavailable")
        return original(self)

    monkeypatch.setattr(Plan, "sync_to_radius", sync)
    return calls
