"""Browser sign-in and sign-out through the real app's page, against the simulator at the
provider's own name, a real keyring, and a stand-in browser in place of xdg-open."""

from __future__ import annotations

import json
import sys
from pathlib import Path

import pytest
from selenium.webdriver.common.by import By

from harness import Kivo, wait_until
from provider_namespace import in_private_namespace
from provider_namespace import keyring_app, provider  # noqa: F401  (pytest fixtures)

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fixtures"))

import keyring_session  # noqa: E402

if not in_private_namespace():
    pytest.skip("needs the private namespaces of its CTest entry", allow_module_level=True)

SERVICE = "rez.uvoriru.divuz"
TOKEN_PATH = "/api/v1/auth/native/token"
REVOKE_PATH = "/api/v1/auth/native/logout"


def click(app: Kivo, selector: str) -> None:
    def ready():
        found = app.driver.find_elements(By.CSS_SELECTOR, selector)
        return found[0] if found and found[0].is_enabled() else None

    wait_until(ready, 30, f"{selector} to be usable")
    ready().click()


def shown(app: Kivo, selector: str) -> bool:
    return bool(app.driver.find_elements(By.CSS_SELECTOR, selector))


def visits(record: Path) -> list[dict]:
    return [json.loads(line) for line in record.read_text().splitlines()] if record.exists() else []


def stored_sessions(app: Kivo) -> list[dict]:
    return keyring_session.items(app.keyring.address, SERVICE, "access-token")


def test_google_signs_in_through_the_browser_and_logout_revokes_once(app, provider):
    record = app.install_browser("follow")
    click(app, 'button[data-provider="google"]')
    wait_until(lambda: shown(app, 'button[data-action="connect"]'), 60, "the VPN screen")

    # The browser writes its record once it has read the closing page, maybe after the app moved on.
    wait_until(lambda: visits(record), 30, "the browser to finish")
    [visit] = visits(record)
    assert visit["url"].startswith("https://vpn-kivo.example/oauth/native/authorize?client_id=vpn-kivo-ubuntu"
                                   "&provider=google&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A")
    assert visit["status"] == 200 and visit["final_url"].startswith("http://127.0.0.1:")
    assert "Browser confirmation received." in visit["page"]
    assert len(provider.requests(TOKEN_PATH)) == 1
    assert len(stored_sessions(app)) == 1
    outcome, user = app.invoke("auth_restore")
    assert outcome == "ok" and user["sessionType"] == "native"

    click(app, 'button[data-action="menu"]')
    click(app, 'button[data-action="logout"]')
    wait_until(lambda: shown(app, 'button[data-provider="google"]') and not shown(app, 'button[data-action="logout"]'),
               30, "the sign-in screen")
    assert stored_sessions(app) == []
    revokes = provider.requests(REVOKE_PATH)
    assert len(revokes) == 1
    assert revokes[0]["method"] == "POST"
    assert app.invoke("auth_restore") == ("ok", None)


def test_cancel_while_the_browser_is_open(app, provider):
    record = app.install_browser("hold")
    click(app, 'button[data-provider="apple"]')
    wait_until(lambda: visits(record), 30, "the browser to be given the sign-in page")
    click(app, 'button[data-action="cancel-browser"]')
    wait_until(lambda: not shown(app, 'button[data-action="cancel-browser"]'), 30, "the attempt to end")
    assert app.driver.find_element(By.CSS_SELECTOR, "#login-error").text == "Browser sign-in was cancelled."
    assert len(visits(record)) == 1
    assert provider.requests(TOKEN_PATH) == []
    assert stored_sessions(app) == []
    # The slot is free again: a new attempt goes through.
    app.install_browser("follow")
    click(app, 'button[data-provider="amazon"]')
    wait_until(lambda: shown(app, 'button[data-action="connect"]'), 60, "the VPN screen")
