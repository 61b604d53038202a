"""The printable sheet as a person gets it: rendered by headless Chromium, printed to PDF and
turned into an image (kept as tests/artifacts/voucher-sheet-page-1.png)."""
import re
import shutil
import subprocess
from pathlib import Path

from django.urls import reverse

from tests.clock import real_clock_env
from tests.peers import missing

ARTIFACTS = Path(__file__).resolve().parents[1] / "artifacts"
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def test_sheet_prints_codes_passwords_and_validity_on_one_page(tenants, plan, make_batch, owner_client, tmp_path):
    if not (CHROMIUM and all(shutil.which(p) for p in ("pdfinfo", "pdftotext", "pdftoppm"))):
        missing("needs chromium and poppler's PDF tools (packages chromium, poppler-utils)")
    batch = make_batch(plan, name="Saturday", quantity=12, code_prefix="CAFE-", duration_hours=24,
                       data_cap_mb=500, price_display="5 EUR")
    made = batch.generate()
    response = owner_client.get(reverse("voucher-sheet", args=[batch.pk]))
    assert response.status_code == 200
    html = tmp_path / "sheet.html"
    html.write_bytes(response.content)
    pdf = tmp_path / "sheet.pdf"
    subprocess.run(
        [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-pdf-header-footer",
         "--user-data-dir=%s" % (tmp_path / "profile"), "--print-to-pdf=%s" % pdf, html.as_uri()],
        check=True, capture_output=True, timeout=120, env=real_clock_env(),
    )
    info = subprocess.run(["pdfinfo", str(pdf)], capture_output=True, text=True, check=True).stdout
    assert re.search(r"^Pages:\s+1$", info, re.M)
    text = subprocess.run(["pdftotext", "-layout", str(pdf), "-"], capture_output=True, text=True, check=True).stdout
    for v in made:
        assert v.code in text and v.password in text
    assert text.count("Valid 24 hours from first login") == 12 and "Sign out" not in text
    ARTIFACTS.mkdir(exist_ok=True)
    subprocess.run(["pdftoppm", "-png", "-r", "100", "-f", "1", "-l", "1", "-singlefile", str(pdf),
                    str(ARTIFACTS / "voucher-sheet-page-1")], check=True, timeout=60)
    assert (ARTIFACTS / "voucher-sheet-page-1.png").stat().st_size > 10_000
