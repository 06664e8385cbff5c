"""Signing in, restoring and loading locations through the real app, against the simulator at the
provider's own name and a real keyring."""

from __future__ import annotations

import json
import sys
from pathlib import Path

import pytest

from provider_namespace import DEMO_EMAIL, DEMO_PASSWORD, in_private_namespace
from provider_namespace import keyring_app, provider  # noqa: F401  (pytest fixtures)

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fixtures"))

import keyring_session  # noqa: E402

if not in_private_namespace():
    pytest.skip("needs the private namespaces of its CTest entry", allow_module_level=True)

DEMO_PUBLIC_ID = "KV-7Q4M-2XD9"
SERVICE = "rez.uvoriru.divuz"
SECRET_NAMES = {"password", "passwordText", "username", "client_secret", "accessToken"}


def member_names(value):
    if isinstance(value, dict):
        for name, member in value.items():
            yield name
            yield from member_names(member)
    elif isinstance(value, list):
        for element in value:
            yield from member_names(element)


def test_sign_in_restore_after_restart_and_scrubbed_locations(app, provider):
    assert app.invoke("auth_restore") == ("ok", None)

    outcome, user = app.invoke("auth_login", {"email": f"  {DEMO_EMAIL} ", "password": DEMO_PASSWORD})
    assert outcome == "ok", user
    assert user["publicId"] == DEMO_PUBLIC_ID
    assert user["apiOrigin"] == "https://vpn-kivo.example"
    token = user["accessToken"]
    stored = keyring_session.items(app.keyring.address, SERVICE, "access-token")
    assert len(stored) == 1 and not stored[0]["locked"]
    sign_in = [r for r in provider.requests() if r["path"] == "/api/v1/user/token"]
    assert json.loads(sign_in[-1]["body"]) == {"email": DEMO_EMAIL, "password": DEMO_PASSWORD}
    assert app.invoke_json("auth_login_diagnostics") == (
        "ok",
        '{"accessTokenPresent":true,"completed":true,"endpoint":"/api/v1/user/token","httpStatus":200}',
    )

    app.restart()
    outcome, restored = app.invoke("auth_restore")
    assert outcome == "ok", restored
    assert restored["publicId"] == DEMO_PUBLIC_ID and restored["accessToken"] == token

    outcome, document = app.invoke("auth_locations")
    assert outcome == "ok", document
    assert len(document["vpns"]) == 23
    assert SECRET_NAMES.isdisjoint(member_names(document))
    assert document["user"]["publicId"] == DEMO_PUBLIC_ID
    assert {"de", "eu", "un", "za"} <= {
        (v.get("countryCode") or v.get("country_code") or "").lower() for v in document["vpns"]
    }


def test_wrong_password_is_told_and_nothing_is_stored(app):
    outcome, error = app.invoke("auth_login", {"email": DEMO_EMAIL, "password": "not-it"})
    assert outcome == "error"
    assert error == {
        "kind": "api_error",
        "status": 200,
        "message": "These credentials do not match our records.",
        "errors": {},
    }
    assert keyring_session.items(app.keyring.address, SERVICE, "access-token") == []
    assert app.invoke("auth_restore") == ("ok", None)


def test_a_locked_keyring_keeps_the_user_signed_out(app):
    keyring_session.lock(app.keyring.address)
    outcome, error = app.invoke("auth_login", {"email": DEMO_EMAIL, "password": DEMO_PASSWORD})
    assert outcome == "error"
    assert error["message"] == "Sign-in was not saved. Please unlock the Ubuntu keyring."
    # Nothing is stored, but a locked keyring cannot say so: restore reports it, not "signed out".
    outcome, error = app.invoke("auth_restore")
    assert outcome == "error"
    assert error["message"] == "Could not read the Ubuntu keyring. Please unlock it."
    keyring_session.unlock(app.keyring.address)
    assert app.invoke("auth_restore") == ("ok", None)


NOT_JSON = "The server did not return valid JSON."
DEEP = "[" * 100_000 + "]" * 100_000
HUGE = "x" * 1_000_000


# (path, command, the answer's body as raw text, then the command's error message or a check)
HOSTILE = [
    ("/api/user", "auth_account", '{"public_id":"P","x":' + DEEP + "}", NOT_JSON),
    ("/api/user", "auth_account", '{"public_id":"P","name":"\\ud800"}', NOT_JSON),
    ("/api/user", "auth_account", '{"public_id":"KV-7Q4M', NOT_JSON),
    ("/api/user", "auth_account", '{"public_id":"P","vpn_id":NaN}', NOT_JSON),
    ("/api/user", "auth_account", '{"public_id":"P","vpn_id":Infinity}', NOT_JSON),
    ("/api/user", "auth_account", "[]", "Invalid account response."),
    ("/api/user", "auth_account", '{"public_id":5}', "The server did not provide a public customer ID."),
    ("/api/user", "auth_account", '{"public_id":{"a":[1]}}', "The server did not provide a public customer ID."),
    ("/api/user", "auth_account", '{"public_id":"A","public_id":"B"}', lambda user: user["publicId"] == "B"),
    ("/api/user", "auth_account", '{"public_id":"P","vpn_id":123456789012345678901234567890}',
     lambda user: user["vpnId"] > 2**64),
    ("/api/user", "auth_account", '{"public_id":"' + HUGE + '"}', lambda user: len(user["publicId"]) == len(HUGE)),
    ("/api/v1/vpn/groupbyuserid", "auth_locations", '{"completed":true,"vpns":' + DEEP + "}", NOT_JSON),
    ("/api/v1/vpn/groupbyuserid", "auth_locations", '{"completed":true,"vpns":[{"id":1', NOT_JSON),
    ("/api/v1/vpn/groupbyuserid", "auth_locations", '{"completed":"true","vpns":[]}',
     "The request could not be completed."),
    ("/api/v1/vpn/groupbyuserid", "auth_locations", '{"completed":true,"vpns":{"password":"p"}}',
     lambda document: "password" not in document["vpns"]),
    ("/api/v1/vpn/groupbyuserid", "auth_locations",
     '{"completed":true,"vpns":[{"id":1e400,"password":[[["p"]]],"name":"' + HUGE + '"}]}', NOT_JSON),
    ("/api/user", "auth_restore", '{"public_id":' + DEEP + "}", NOT_JSON),
    ("/api/user", "auth_restore", '{"public_id":["P"]}', "The server did not provide a public customer ID."),
    ("/api/v1/user/token", "auth_login", '{"completed":true,"user":' + DEEP + "}", NOT_JSON),
    ("/api/v1/user/token", "auth_login", '{"completed":true,"user":{"accessToken":"t', NOT_JSON),
    ("/api/v1/user/token", "auth_login", '{"completed":true,"user":{"accessToken":["t"],"publicId":"P"}}',
     "The server did not provide a valid access token."),
    ("/api/v1/user/token", "auth_login", '{"completed":1,"user":{"accessToken":"tok-123","publicId":"P"}}',
     "The request could not be completed."),
]


def test_hostile_answers_get_their_sentence_and_the_app_keeps_answering(app, provider):
    # One app for the whole table: it must keep answering after every row anyway.
    wrong = []
    for row, (path, command, body, outcome) in enumerate(HOSTILE):
        provider.reset()
        token = provider.token("password")
        keyring_session.store(app.keyring.address, SERVICE, "access-token", token.encode())
        login = command == "auth_login"
        provider.script(method="POST" if login else "GET", path=path, status=200, body_text=body,
                        headers={"Content-Type": "application/json"})
        result, value = app.invoke(command, {"email": DEMO_EMAIL, "password": DEMO_PASSWORD} if login else None)
        if callable(outcome):
            held = result == "ok" and outcome(value)
        else:
            held = result == "error" and value["message"] == outcome
        # Still answering, and still signed in.
        after, user = app.invoke("auth_restore")
        if not held or after != "ok" or user["publicId"] != DEMO_PUBLIC_ID:
            wrong.append((row, command, result, str(value)[:200], after))
    assert wrong == []
