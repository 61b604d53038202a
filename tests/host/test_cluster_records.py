"""The reload counter: consecutive values, also when nodes bump at the same moment."""
import threading

import pytest
from django.db import connections

from apps.cluster.models import JobLease, RadiusReloadSignal
from tests.peers import needs_postgres


def test_bump_counts_up_from_zero(db):
    assert RadiusReloadSignal.current() == 0
    assert [RadiusReloadSignal.bump() for _ in range(3)] == [1, 2, 3]
    assert RadiusReloadSignal.current() == 3


@pytest.mark.postgres
@pytest.mark.django_db(transaction=True)
def test_concurrent_bumps_get_distinct_consecutive_versions():
    needs_postgres()
    results, errors = [], []
    start = threading.Barrier(8)

    def node():
        try:
            start.wait()
            for _ in range(5):
                results.append(RadiusReloadSignal.bump())
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)
        finally:
            connections.close_all()

    threads = [threading.Thread(target=node) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert sorted(results) == list(range(1, 41))
    assert RadiusReloadSignal.current() == 40


@pytest.mark.postgres
def test_job_name_is_unique_in_the_database(db):
    from django.db import IntegrityError, transaction

    JobLease.objects.create(job_name="quillon")
    with pytest.raises(IntegrityError), transaction.atomic():
        JobLease.objects.create(job_name="quillon")
    assert JobLease.objects.get(job_name="quillon").expires_at is None
