"""The printable sheet and the CSV file of a batch."""
import pytest
from django.urls import reverse


def csv_of(client, batch):
    return client.get(reverse("voucher-sheet-csv", args=[batch.pk]))


def test_csv_file(tenants, plan, make_batch, make_voucher, owner_client):
    from apps.subscribers.models import Plan

    plan.name = "Guest, 10 Mbit"
    plan.save()
    batch = make_batch(plan)
    make_voucher(batch, "LOBBY-BBBB", password="pw-b", sync=False, state="active")
    make_voucher(batch, "LOBBY-AAAA", password='p"w,a', sync=False)
    response = csv_of(owner_client, batch)
    assert response.status_code == 200
    assert response["Content-Type"] == "text/csv"
    assert response["Content-Disposition"] == 'attachment; filename="vouchers-batch-%d.csv"' % batch.pk
    assert response.content == (
        b"code,password,plan,state\r\n"
        b'LOBBY-AAAA,"p""w,a","Guest, 10 Mbit",unused\r\n'
        b'LOBBY-BBBB,pw-b,"Guest, 10 Mbit",active\r\n'
    )
    assert Plan.objects.get(pk=plan.pk).name == "Guest, 10 Mbit"


def test_csv_of_a_batch_without_vouchers(tenants, plan, make_batch, owner_client):
    assert csv_of(owner_client, make_batch(plan)).content == b"code,password,plan,state\r\n"


@pytest.mark.parametrize(
    "plan_name, cell",
    [
        ("=HYPERLINK(\"http://example.invalid\",\"x\")", "\"'=HYPERLINK(\"\"http://example.invalid\"\",\"\"x\"\")\""),
        ("+1 plan", "'+1 plan"),
        ("@SUM(A1)", "'@SUM(A1)"),
        ("-5 off", "'-5 off"),
        ("Day = 24h", "Day = 24h"),
        # A spreadsheet whose list separator is ";" starts a cell after it.
        ("p;=1+2", "p;'=1+2"),
        ("Day; 24h", "Day; 24h"),
    ],
)
def test_plan_name_cannot_become_a_formula(tenants, plan, make_batch, make_voucher, owner_client, plan_name, cell):
    """Staff type plan names freely; a spreadsheet must show them, not run them. Codes and
    passwords are logins and stay exactly as stored, a leading hyphen included."""
    plan.name = plan_name
    plan.save()
    batch = make_batch(plan)
    make_voucher(batch, "-LEADING", password="=not-a-formula", sync=False)
    lines = csv_of(owner_client, batch).content.decode().split("\r\n")
    assert lines[1] == "-LEADING,=not-a-formula,%s,unused" % cell


def test_sheet_lists_vouchers_by_code(tenants, plan, make_batch, make_voucher, owner_client):
    batch = make_batch(plan, name="Front desk")
    for code in ("Z-LAST", "A-FIRST", "M-MIDDLE"):
        make_voucher(batch, code, password="pw-" + code, sync=False)
    response = owner_client.get(reverse("voucher-sheet", args=[batch.pk]))
    assert response.status_code == 200
    assert [v.code for v in response.context["vouchers"]] == ["A-FIRST", "M-MIDDLE", "Z-LAST"]
    assert response.context["batch"] == batch and response.context["organization"] == tenants.org
    html = response.content.decode()
    positions = [html.index(c) for c in ("A-FIRST", "M-MIDDLE", "Z-LAST")]
    assert positions == sorted(positions) and "pw-M-MIDDLE" in html
    csv_codes = [line.split(",")[0] for line in csv_of(owner_client, batch).content.decode().splitlines()[1:]]
    assert csv_codes == ["A-FIRST", "M-MIDDLE", "Z-LAST"]


def test_sheet_of_a_batch_without_vouchers(tenants, plan, make_batch, owner_client):
    response = owner_client.get(reverse("voucher-sheet", args=[make_batch(plan).pk]))
    assert response.status_code == 200 and list(response.context["vouchers"]) == []


def test_read_only_staff_may_print_and_download(tenants, plan, make_batch, make_voucher, reader_client):
    batch = make_batch(plan)
    make_voucher(batch, "LOBBY-READ", sync=False)
    assert reader_client.get(reverse("voucher-sheet", args=[batch.pk])).status_code == 200
    response = csv_of(reader_client, batch)
    assert response.status_code == 200 and b"LOBBY-READ" in response.content


@pytest.mark.parametrize("name", ["voucher-sheet", "voucher-sheet-csv"])
def test_other_organizations_and_missing_batches(tenants, plan, make_batch, make_voucher, owner_client,
                                                 outsider_client, name):
    batch = make_batch(plan)
    make_voucher(batch, "LOBBY-MINE", sync=False)
    response = outsider_client.get(reverse(name, args=[batch.pk]))
    assert response.status_code == 404 and b"LOBBY-MINE" not in response.content
    assert owner_client.get(reverse(name, args=[batch.pk + 1000])).status_code == 404
    tenants.org.vouchers_enabled = False
    tenants.org.save()
    assert owner_client.get(reverse(name, args=[batch.pk])).status_code == 404


@pytest.mark.postgres
def test_code_order_is_the_databases(tenants, plan, make_batch, make_voucher, owner_client):
    """Rows follow the database's text order (the test cluster uses C.UTF-8), not Python's."""
    from apps.subscribers.models import Voucher

    batch = make_batch(plan)
    for code in ("b-2", "B-1", "a_3", "A-4", "-5"):
        make_voucher(batch, code, sync=False)
    expected = list(Voucher.objects.filter(batch=batch).order_by("code").values_list("code", flat=True))
    lines = csv_of(owner_client, batch).content.decode().splitlines()[1:]
    assert [line.split(",")[0] for line in lines] == expected
    response = owner_client.get(reverse("voucher-batch-detail", args=[batch.pk]))
    assert [v.code for v in response.context["vouchers"]] == expected


@pytest.mark.parametrize("page", ["voucher-sheet", "voucher-sheet-csv"])
def test_pages_with_passwords_are_never_cached(tenants, plan, make_batch, make_voucher, reader_client, page):
    batch = make_batch(plan)
    make_voucher(batch, "LOBBY-CCCC", password="pw-c", sync=False)
    response = reader_client.get(reverse(page, args=[batch.pk]))
    assert response.status_code == 200 and b"pw-c" in response.content
    assert "no-store" in [d.strip() for d in response["Cache-Control"].split(",")]
