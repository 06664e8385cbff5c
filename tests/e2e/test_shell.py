"""The shell in the real app: page, bridge, external links, asset scheme, storage and window."""

import json
import time

import pytest

from harness import PAGE_URL, REPO_ROOT, APP_DATA_NAME, wait_until
from harness import kivo, kivo_factory, kivo_shared  # noqa: F401  (pytest fixtures)

CAPABILITIES = '{"clientId":"vpn-kivo-ubuntu","origin":"https://vpn-kivo.example","socialLogin":true}'
TITLE = "VPN Kivo \u2014 Ubuntu 26 \u00b7 0.1.38"
REFUSED = "Diese externe Adresse ist nicht erlaubt."
NOT_STRING = "invalid args `url` for command `open_external`: expected a string"
MIN_SIZE = (540, 720)


@pytest.fixture
def xdg_open(kivo_shared):
    fake = kivo_shared.install_fake("xdg-open")
    yield fake
    kivo_shared.remove_fake("xdg-open")


def app_window(app):
    windows = [w for w in app.toplevel_windows() if w.name == TITLE]
    assert len(windows) == 1, app.x_tool("xwininfo", "-root", "-tree")
    return windows[0]


def inner_size(app):
    return tuple(app.driver.execute_script("return [window.innerWidth, window.innerHeight]"))


class TestPageAndBridge:
    def test_page_comes_from_the_private_scheme_with_a_sealed_bridge(self, kivo_shared):
        state = kivo_shared.driver.execute_script(
            """
            try { window.__HOST_BRIDGE__ = null; } catch (e) {}
            const bridge = window.__HOST_BRIDGE__;
            return {
              href: location.href,
              title: document.title,
              invoke: typeof (bridge && bridge.core && bridge.core.invoke),
              frozen: Object.isFrozen(bridge) && Object.isFrozen(bridge.core),
            };
            """
        )
        assert state == {"href": PAGE_URL, "title": "VPN Kivo", "invoke": "function", "frozen": True}

    @pytest.mark.parametrize("args", [None, {}, {"ignored": 1}])
    def test_auth_capabilities_keeps_its_member_order(self, kivo_shared, args):
        assert kivo_shared.invoke_json("auth_capabilities", args) == ("ok", CAPABILITIES)

    def test_auth_capabilities_is_the_same_text_on_every_call(self, kivo_shared):
        # Member order once came out different from call to call: ask often, in sequence and at once.
        texts = kivo_shared.run_async(
            """
            const invoke = () => window.__HOST_BRIDGE__.core.invoke("auth_capabilities");
            const texts = [];
            for (let i = 0; i < 20; i++) texts.push(JSON.stringify(await invoke()));
            const parallel = await Promise.all(Array.from({length: 50}, invoke));
            return texts.concat(parallel.map((v) => JSON.stringify(v)));
            """
        )
        assert set(texts) == {CAPABILITIES}

    @pytest.mark.parametrize(
        "name", ["VPN_STATUS", "Auth_capabilities", "AUTH_CAPABILITIES", "auth_capabilities ", "open-external", ""]
    )
    def test_unknown_command_names_are_rejected(self, kivo_shared, name):
        assert kivo_shared.invoke(name) == ("error", f"Command {name} not found")

    def test_message_without_the_key_is_refused(self, kivo_shared):
        message = json.dumps({"command": "auth_capabilities", "args": None})
        assert kivo_shared.post_raw(message) == ("ok", '{"ok":false,"error":"Command auth_capabilities not found"}')

    @pytest.mark.parametrize(
        "key",
        [pytest.param(None, id="absent"), pytest.param("", id="empty"), pytest.param("A" * 43, id="wrong"),
         pytest.param(7, id="number")],
    )
    def test_message_without_the_right_key_runs_nothing(self, kivo_shared, xdg_open, key):
        message = {"command": "open_external", "args": {"url": "https://vpn-kivo.example/konto"}}
        if key is not None:
            message["key"] = key
        answer = kivo_shared.post_raw(json.dumps(message))
        assert answer == ("ok", '{"ok":false,"error":"Command open_external not found"}')
        assert xdg_open.calls() == []


class TestOpenExternal:
    @pytest.mark.parametrize(
        "url",
        [
            "https://example.org/",
            "https://vpn-kivo.example",
            "HTTPS://vpn-kivo.example/x",
            "https://vpn-kivo.example.evil/x",
            "https://vpn-kivo.example@evil.example/",
            "http://vpn-kivo.example/",
            " https://vpn-kivo.example/x",
            "mailto:someone@vpn-kivo.example",
            "",
        ],
    )
    def test_foreign_addresses_are_refused_and_nothing_starts(self, kivo_shared, xdg_open, url):
        assert kivo_shared.invoke("open_external", {"url": url}) == ("error", REFUSED)
        assert xdg_open.calls() == []

    @pytest.mark.parametrize(
        "url",
        [
            "https://vpn-kivo.example/hilfe mit leerzeichen?q=a b",
            "mailto:support@vpn-kivo.example?subject=Hi",
            # A shell anywhere between the app and xdg-open would act on these characters.
            "https://vpn-kivo.example/x;$(touch pwned)`id`'\"|&>out",
        ],
    )
    def test_allowed_address_starts_xdg_open_once_with_it_as_one_argument(self, kivo_shared, xdg_open, url):
        assert kivo_shared.invoke("open_external", {"url": url}) == ("ok", None)
        assert xdg_open.calls() == [[url]]

    @pytest.mark.parametrize("url", [5, None, True, ["https://vpn-kivo.example/"], {"href": "https://vpn-kivo.example/"}])
    def test_url_that_is_not_a_string_is_rejected(self, kivo_shared, xdg_open, url):
        assert kivo_shared.invoke("open_external", {"url": url}) == ("error", NOT_STRING)
        assert xdg_open.calls() == []

    def test_missing_xdg_open_is_reported(self, kivo_factory):
        # Nothing but the (empty) fake directory on PATH: the app and WebKit need no PATH lookups.
        app = kivo_factory(system_path=False)
        state, message = app.invoke("open_external", {"url": "https://vpn-kivo.example/"})
        assert state == "error"
        assert message.startswith("Link konnte nicht geöffnet werden: ")
        assert len(message) > len("Link konnte nicht geöffnet werden: ")


class TestNavigation:
    @pytest.mark.parametrize("target", ["https://vpn-kivo.example/", "about:blank", "data:text/html,<p>x</p>"])
    def test_view_does_not_leave_the_page(self, kivo, target):
        kivo.driver.execute_script("window.__stayed = true; location.href = arguments[0];", target)
        # A refused navigation leaves no trace in the page to wait for; give an allowed one the
        # time to replace the document (a failed load would show an error page at `target`).
        time.sleep(1.5)
        assert kivo.driver.execute_script("return [location.href, window.__stayed === true]") == [PAGE_URL, True]
        assert kivo.invoke_json("auth_capabilities") == ("ok", CAPABILITIES)


class TestAssetScheme:
    @pytest.mark.parametrize(
        "path, content_type, source",
        [
            ("/", "text/html", "index.html"),
            ("/nope", "text/html", "index.html"),
            ("/index.html", "text/html", "index.html"),
            ("/index.html?x=1", "text/html", "index.html"),
            ("/de.svg", "image/svg+xml", "de.svg"),
            ("/de.svg?v=2#top", "image/svg+xml", "de.svg"),
        ],
    )
    def test_fetch_serves_the_built_in_file(self, kivo_shared, path, content_type, source):
        status, header, body = kivo_shared.run_async(
            "const r = await fetch(arguments[0]); return [r.status, r.headers.get('Content-Type'), await r.text()];",
            path,
        )
        assert (status, header) == (200, content_type)
        assert body == (REPO_ROOT / "web" / source).read_text()


def test_local_storage_survives_a_restart(kivo):
    kivo.driver.execute_script("localStorage.setItem('kivo-e2e', 'überlebt 1')")
    first_pid = kivo.app_pid
    kivo.restart()
    assert kivo.app_pid != first_pid
    assert kivo.driver.execute_script("return localStorage.getItem('kivo-e2e')") == "überlebt 1"
    assert any((kivo.data_home / APP_DATA_NAME).iterdir())


class TestWindow:
    def test_title_and_initial_size(self, kivo_shared):
        window = app_window(kivo_shared)
        assert (window.width, window.height) == (720, 960)
        assert inner_size(kivo_shared) == (720, 960)

    def test_minimum_size_is_announced_to_window_managers(self, kivo_shared):
        hints = kivo_shared.x_tool("xprop", "-id", str(app_window(kivo_shared).id), "WM_NORMAL_HINTS")
        assert "program specified minimum size: 540 by 720" in hints

    def test_webdriver_cannot_shrink_below_the_minimum(self, kivo):
        # GTK applies the geometry hints itself when it is asked to resize.
        rect = kivo.driver.set_window_rect(width=300, height=300)
        window = app_window(kivo)
        for width, height in [(rect["width"], rect["height"]), (window.width, window.height), inner_size(kivo)]:
            assert width >= MIN_SIZE[0] and height >= MIN_SIZE[1]

    def test_x_resize_below_the_minimum_is_undone(self, kivo):
        # Without a window manager the X server applies a resize at once, so the window (and,
        # on a busy machine, the page) is 300x300 for a moment; GTK then sees a size under its
        # minimum and resizes itself back. What must hold is where it ends up.
        window = app_window(kivo)
        kivo.x_tool("xdotool", "windowsize", str(window.id), "300", "300")

        def at_least_minimum():
            w = app_window(kivo)
            sizes = [(w.width, w.height), inner_size(kivo)]
            return all(width >= MIN_SIZE[0] and height >= MIN_SIZE[1] for width, height in sizes)

        wait_until(at_least_minimum, 30, "the window and the page to return to the minimum size")
