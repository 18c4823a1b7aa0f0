"""The `check --html` report in a real browser: Debian's headless chromium through
chromium-driver and Selenium (`make test-browser`). One report, one browser session."""

import json
import shutil
import subprocess
import sys

import pytest

webdriver = pytest.importorskip("selenium.webdriver")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
DRIVER = shutil.which("chromedriver")
if CHROMIUM is None or DRIVER is None:
    pytest.skip("chromium and chromium-driver are not installed", allow_module_level=True)

from selenium.webdriver.common.by import By

HOSTILE = '<script>window.pwned = 1</script><img src=x onerror="window.pwned = 2">'
# The first record is far down, so a click on it must scroll; a second file gives other rules.
FILES = {
    "a.cif": "data_a\n" + "".join(f"_item_{i} {i}\n" for i in range(150))
    + f"_hostile '{HOSTILE}'\n_journal Acta Cryst. E\n_dup 1\n_dup 2\n",
    "b.cif": "#\\#CIF_2.0\ndata_b\n_list [1 2\n_next 3\n",
}


def _check(tmp, *options):
    return subprocess.run(
        [sys.executable, "-m", "tessrin", "check", *options, *FILES],
        cwd=tmp, capture_output=True, text=True, timeout=120, check=False,
    )  # fmt: skip


@pytest.fixture(scope="module")
def page(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("report")
    for name, text in FILES.items():
        (tmp / name).write_text(text, encoding="utf-8")
    assert _check(tmp, "--html", "report.html").returncode == 1
    records = [json.loads(line) for line in _check(tmp, "--json").stdout.splitlines()]
    expected = sum(len(r["errors"]) + len(r["conformance"]) for r in records)
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1200,800"):
        options.add_argument(flag)
    browser = webdriver.Chrome(service=webdriver.ChromeService(DRIVER), options=options)
    try:
        browser.get((tmp / "report.html").as_uri())
        yield browser, expected
    finally:
        browser.quit()


def _visible(browser, selector):
    return [e for e in browser.find_elements(By.CSS_SELECTOR, selector) if e.is_displayed()]


def _in_view(browser, element) -> bool:
    return browser.execute_script(
        "const r = arguments[0].getBoundingClientRect();"
        "return r.top >= 0 && r.bottom <= window.innerHeight;",
        element,
    )


def test_report_in_browser(page):
    browser, expected = page
    # Every record of --json, and the count the page gives.
    assert expected > 3
    assert len(_visible(browser, "li.finding")) == expected
    assert browser.find_element(By.ID, "shown").text == str(expected)

    # A hostile value is text: no script of it ran, no element of it exists.
    assert browser.execute_script("return window.pwned === undefined")
    assert len(browser.find_elements(By.TAG_NAME, "script")) == 1
    assert not browser.find_elements(By.CSS_SELECTOR, "img")
    assert HOSTILE in browser.find_element(By.ID, "f0").find_element(By.XPATH, "..").text

    # A click on the first record brings its line into view.
    first = browser.find_element(By.CSS_SELECTOR, "li.finding a.goto")
    target = browser.find_element(By.ID, first.get_attribute("href").split("#")[1])
    assert not _in_view(browser, target)
    first.click()
    assert _in_view(browser, target)

    # "only" one rule: every other record and mark is hidden, the count follows.
    rule = "duplicate-tag"
    browser.execute_script("window.scrollTo(0, 0)")  # back up to the table of rules
    browser.find_element(By.CSS_SELECTOR, f'button[data-only="{rule}"]').click()
    shown = _visible(browser, "li.finding")
    assert shown and {e.get_attribute("data-rule") for e in shown} == {rule}
    assert browser.find_element(By.ID, "shown").text == str(len(shown)) != str(expected)
    marks = _visible(browser, "mark.at")
    assert marks and all(
        m.get_attribute("data-rule") == rule or "filtered" in m.get_attribute("class")
        for m in browser.find_elements(By.CSS_SELECTOR, "mark.at")
    )
    # Severity: unticking errors leaves nothing of this rule.
    browser.find_element(By.CSS_SELECTOR, 'input[data-filter="severity"][value="error"]').click()
    assert not _visible(browser, "li.finding")
    browser.find_element(By.CSS_SELECTOR, "button[data-all]").click()
    assert len(_visible(browser, "li.finding")) == expected
