"""Session mode over IKEv2: the worker as a real process against the fake system tools."""

import json
import os
import signal

import pytest

from expect import PASSWORD, UUID, Expect, Repeat, assert_sequence

REQUEST = {
    "localId": "user-7@vpn-kivo.example",
    "password": PASSWORD,
    "protocol": "ikev2",
    "remoteId": "ikev2.vpn-kivo.example",
    "server": "ikev2.vpn-kivo.example",
    "username": "user-7",
}
SETTINGS = (
    "address=ikev2.vpn-kivo.example,method=eap,user=user-7,password-flags=2,virtual=yes,"
    "encap=yes,ipcomp=no,local-identity=user-7@vpn-kivo.example,"
    "remote-identity=ikev2.vpn-kivo.example"
)
FAILURE = (
    b'{"connected": false, "error": "VPN could not be established safely. The temporary profile was'
    b' removed; check your subscription, NetworkManager and strongSwan."}\n'
)
V4, V6 = "10.10.0.2", "fd00:10::2"
TIMER = "vpn-kivo-session-" + UUID


def success(ipv4, ipv6):
    return b'{"connected": true, "ipv4": %s, "ipv6": %s, "protocol": "ikev2"}\n' % (
        b"true" if ipv4 else b"false",
        b"true" if ipv6 else b"false",
    )


def request_line(**changes):
    """The input as Connect writes it: compact JSON, keys in byte order, one LF."""
    request = {key: value for key, value in {**REQUEST, **changes}.items() if value is not None}
    return (
        json.dumps(request, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()
        + b"\n"
    )


def connected_path(x, app, probes=None):
    """Every call of a session that gets as far as the success line."""
    if probes is None:
        probes = x.probe_ok(*x.bound(V4)) + x.probe_ok(*x.bound(V6))
    return (
        x.probe_ok()
        + [x.add(SETTINGS), *x.arm(), x.spawn(app), x.addresses, x.up()]
        + [x.check, x.addresses, *probes, x.renew()]
    )


def assert_clean(lab, out, err, result):
    """Only the one result line was written, no secret reached an argument vector, and nothing of
    the session is left: no profile, no armed timer, no watchdog."""
    assert (out, err) == (result, b"")
    for entry in lab.transcript("session", "spawn", "watch", "recover"):
        arguments = entry.split("  <<< ")[0]
        assert REQUEST["password"] not in arguments
    state = lab.state()
    assert state["profiles"] == {}
    assert state["timers"].get(TIMER, "inactive") == "inactive"
    assert lab.watchdogs() == []


@pytest.mark.parametrize(
    "changes, bound, probed, result",
    [
        pytest.param({}, {}, ("ok", "ok"), success(True, True), id="both families"),
        pytest.param({}, {V6: 7}, ("ok", "failed"), success(True, False), id="only IPv4 works"),
        pytest.param({}, {V4: 7}, ("failed", "ok"), success(False, True), id="only IPv6 works"),
        pytest.param(
            {"protocol": None}, {}, ("ok", "ok"), success(True, True), id="no protocol key"
        ),
    ],
)
def test_connects_reports_and_cleans_up_when_the_app_exits(
    lab, worker_module, changes, bound, probed, result
):
    x = Expect(lab, worker_module.URLS)
    lab.set(curl={"session": {"bound": bound}})
    app = lab.start("--session", UUID, "ignored", stdin=request_line(**changes))

    assert app.line() == result
    assert lab.state()["timers"][TIMER] == "active"
    app.exit()
    out, err = app.finish()

    probe = {"ok": x.probe_ok, "failed": x.probe_failed}
    probes = probe[probed[0]](*x.bound(V4)) + probe[probed[1]](*x.bound(V6))
    expected = connected_path(x, app, probes) + [Repeat(x.check, x.renew())] + x.final()
    assert_sequence(lab.transcript(), expected)
    assert_clean(lab, out, err, result)


@pytest.mark.parametrize(
    "password, written",
    [
        pytest.param("a\\b c,d ", "a\\\\b c,d\\040", id="backslash and a trailing space"),
        pytest.param(" \tpass", "\\040\\011pass", id="space and TAB in front"),
        pytest.param("pass\t \t", "pass\\011\\040\\011", id="TAB, space, TAB behind"),
        pytest.param("   ", "\\040\\040\\040", id="only spaces"),
        pytest.param("\\", "\\\\", id="a lone backslash"),
        pytest.param("\\040\\t", "\\\\040\\\\t", id="text that looks like escapes"),
        pytest.param("in side", "in side", id="inner space as it is"),
        pytest.param(
            " \\ ,=:#\u00fc\u20ac ",
            "\\040\\\\ ,=:#\u00fc\u20ac\\040",
            id="the lab gateway's password",
        ),
    ],
)
def test_the_password_reaches_the_gateway_as_it_is(lab, worker_module, password, written):
    # The fake nmcli decodes its standard input as nmcli does and signs in only with the exact
    # password, so a password written raw fails here just as it does against a real gateway.
    x = Expect(lab, worker_module.URLS)
    lab.set(gateway_password=password)
    app = lab.start("--session", UUID, stdin=request_line(password=password))

    assert app.line() == success(True, True)
    app.exit()
    app.finish()
    assert x.up(written) in lab.transcript()


@pytest.mark.parametrize(
    "written, decoded",
    [
        (b"a\\b c,d ", b"a\x08 c,d"),
        (b"a\\\\b c,d\\040", b"a\\b c,d "),
        (b"a\\\\b c,d\\ ", b"a\\b c,d "),
        (b"  x \t", b"x"),
        (b"\\101\\0619\\7", b"A19\x07"),
        (b"a\\t \\", b"a\t "),
        (b"=:#\xc3\xbc", b"=:#\xc3\xbc"),
    ],
)
def test_the_stand_in_nmcli_decodes_a_password_as_nmcli_does(written, decoded):
    import tool

    secrets = tool.passwd_file(b"vpn.secrets.password:" + written + b"\n")
    assert secrets == {"vpn.secrets.password": decoded.decode()}


@pytest.mark.parametrize(
    "stdin, probed",
    [
        pytest.param(request_line(protocol="auto"), False, id="protocol auto"),
        pytest.param(request_line(protocol="IKEv2"), False, id="protocol in another case"),
        pytest.param(b'{"protocol":null}\n', False, id="protocol null"),
        pytest.param(b"ikev2\n", False, id="not JSON"),
        pytest.param(b"[]\n", False, id="not an object"),
        pytest.param(b"", False, id="no input line"),
        pytest.param(request_line(server="a,b"), True, id="comma in the server"),
        pytest.param(request_line(username="user\t7"), True, id="control character in the user"),
        pytest.param(request_line(localId="a\\b"), True, id="backslash in the local identity"),
        pytest.param(request_line(remoteId=""), True, id="empty remote identity"),
        pytest.param(request_line(server="s" * 513), True, id="server of 513 characters"),
        pytest.param(request_line(username=7), True, id="user not a string"),
        pytest.param(request_line(password="p" * 513), True, id="password of 513 characters"),
        pytest.param(request_line(password="pass\nword"), True, id="LF in the password"),
        pytest.param(request_line(password="pass\u0000word"), True, id="NUL in the password"),
        pytest.param(request_line(password=""), True, id="empty password"),
    ],
)
def test_rejected_input_creates_nothing(lab, worker_module, stdin, probed):
    x = Expect(lab, worker_module.URLS)
    app = lab.start("--session", UUID, stdin=stdin)
    out, err = app.finish()

    assert_sequence(lab.transcript(), (x.probe_ok() if probed else []) + x.final())
    assert_clean(lab, out, err, FAILURE)


def test_fields_at_their_limits_are_accepted(lab, worker_module):
    x = Expect(lab, worker_module.URLS)
    lab.behave(nmcli_add=1)
    long = {"server": "s" * 512, "username": "\u00fc" * 512, "localId": "=\x7f", "remoteId": "r"}
    app = lab.start("--session", UUID, stdin=request_line(**long, password="p" * 512))
    out, err = app.finish()

    settings = SETTINGS.replace("ikev2.vpn-kivo.example,", "s" * 512 + ",", 1)
    settings = settings.replace("user=user-7", "user=" + "\u00fc" * 512)
    settings = settings.replace("user-7@vpn-kivo.example", "=\x7f").replace(
        "=ikev2.vpn-kivo.example", "=r"
    )
    assert_sequence(lab.transcript(), x.probe_ok() + [x.add(settings)] + x.final())
    assert_clean(lab, out, err, FAILURE)


@pytest.mark.parametrize(
    "curl, steps",
    [
        pytest.param([7], lambda x: x.probe_failed(), id="every URL fails"),
        pytest.param(
            ["hang", 0],
            # the next URL answers, if the build has one
            lambda x: x.probe_failed()[:2] + [x.add(SETTINGS)] * (len(x.urls) > 1),
            id="a URL times out",
        ),
        pytest.param(None, lambda x: [], id="curl missing"),
    ],
)
def test_internet_access_is_checked_before_anything_is_created(
    make_lab, worker_module, curl, steps
):
    lab = make_lab(PROBE_LIMIT=2)
    x = Expect(lab, worker_module.URLS)
    if curl is None:
        (lab.bin / "curl").unlink()
    else:
        lab.set(curl={"session": {"unbound": curl}})
    lab.behave(nmcli_add=1)  # stops a session that got past the check right after it
    app = lab.start("--session", UUID, stdin=request_line())
    out, err = app.finish()

    assert_sequence(lab.transcript(), steps(x) + x.final())
    assert_clean(lab, out, err, FAILURE)


def after_spawn(x, app):
    return x.probe_ok() + [x.add(SETTINGS), *x.arm(), x.spawn(app)]


def after_up(x, app):
    return after_spawn(x, app) + [x.addresses, x.up()]


def after_probes(x, app, probes=("ok", "ok")):
    probe = {"ok": x.probe_ok, "failed": x.probe_failed}
    probed = probe[probes[0]](*x.bound(V4)) + probe[probes[1]](*x.bound(V6))
    return after_up(x, app) + [x.check, x.addresses] + probed


@pytest.mark.parametrize(
    "constants, change, steps",
    [
        pytest.param(
            {},
            lambda lab: lab.behave(nmcli_add=1),
            lambda x, app: x.probe_ok() + [x.add(SETTINGS)],
            id="profile not added",
        ),
        pytest.param(
            {},
            lambda lab: lab.behave(systemd_run=1),
            lambda x, app: x.probe_ok() + [x.add(SETTINGS), x.lease()],
            id="timer not armed",
        ),
        pytest.param(
            {},
            lambda lab: lab.behave(systemctl_is_active={"stdout": "activating\n"}),
            lambda x, app: x.probe_ok() + [x.add(SETTINGS), *x.arm()],
            id="timer not active",
        ),
        pytest.param(
            {"READY_LIMIT": 2},
            lambda lab: lab.set(watchdog="silent"),
            after_spawn,
            id="watchdog silent",
        ),
        pytest.param(
            {}, lambda lab: lab.set(watchdog="gone"), after_spawn, id="watchdog gone before READY"
        ),
        pytest.param(
            {},
            lambda lab: lab.behave(ip={"stdout": "not json"}),
            lambda x, app: after_spawn(x, app) + [x.addresses],
            id="addresses unreadable",
        ),
        pytest.param({}, lambda lab: lab.behave(nmcli_up=4), after_up, id="activation fails"),
        pytest.param(
            {"ACTIVATE_LIMIT": 2},
            lambda lab: lab.behave(nmcli_up="hang"),
            after_up,
            id="activation hangs",
        ),
        pytest.param(
            {},
            lambda lab: lab.behave(nmcli_up={"effect": False}),
            lambda x, app: after_up(x, app) + [x.check],
            id="profile not active after activation",
        ),
        pytest.param(
            {},
            lambda lab: lab.set(tunnel=[]),
            lambda x, app: after_up(x, app) + [x.check, x.addresses],
            id="no new address",
        ),
        pytest.param(
            {},
            lambda lab: lab.set(curl={"session": {"bound": {"*": 7}}}),
            lambda x, app: after_probes(x, app, ("failed", "failed")),
            id="no traffic over any new address",
        ),
        pytest.param(
            {},
            lambda lab: lab.behave(nmcli_up={"kill": "watchdog"}),
            after_probes,
            id="watchdog died",
        ),
        pytest.param(
            {},
            lambda lab: lab.behave(systemctl_restart=1),
            lambda x, app: after_probes(x, app) + [x.renew()],
            id="lease not renewed",
        ),
    ],
)
def test_a_failing_step_removes_the_profile_and_reports_failure(
    make_lab, worker_module, constants, change, steps
):
    lab = make_lab(**constants)
    x = Expect(lab, worker_module.URLS)
    change(lab)
    app = lab.start("--session", UUID, stdin=request_line())
    out, err = app.finish()

    assert_sequence(lab.transcript(), steps(x, app) + x.final())
    assert_clean(lab, out, err, FAILURE)


def kill_watchdogs(lab, app):
    for pid in lab.watchdogs():
        os.kill(pid, signal.SIGKILL)


def end_the_login(lab, app):
    # Logging out stops the user's manager, which sends SIGTERM to everything the app started.
    for pid in lab.processes("--session"):
        if pid != app.pid:
            os.kill(pid, signal.SIGTERM)


def drop_profile(lab, app):
    lab.update(lambda state: state["profiles"][UUID].update(active=False))


@pytest.mark.parametrize(
    "change, action, loop",
    [
        pytest.param(
            None,
            lambda lab, app: app.exit(),
            lambda x: [Repeat(x.check, x.renew())],
            id="the app exits",
        ),
        pytest.param(
            None, kill_watchdogs, lambda x: [Repeat(x.check, x.renew())], id="the watchdog dies"
        ),
        pytest.param(
            None,
            end_the_login,
            # The signal may come while the loop asks NetworkManager: then the check runs to its end.
            lambda x: [Repeat(x.check, x.renew()), Repeat(x.check)],
            id="the worker gets SIGTERM",
        ),
        pytest.param(
            None,
            drop_profile,
            lambda x: [Repeat(x.check, x.renew()), x.check],
            id="the profile goes down",
        ),
        pytest.param(
            lambda lab: lab.behave(systemctl_restart=[0, 0, 1]),
            None,
            lambda x: [x.check, x.renew(), x.check, x.renew()],
            id="a renewal is refused",
        ),
    ],
)
def test_keep_alive_ends_and_cleans_up(lab, worker_module, change, action, loop):
    x = Expect(lab, worker_module.URLS)
    if change:
        change(lab)
    app = lab.start("--session", UUID, stdin=request_line())
    assert app.line() == success(True, True)
    if action:
        action(lab, app)
    out, err = app.finish()

    assert_sequence(lab.transcript(), connected_path(x, app) + loop(x) + x.final())
    assert_clean(lab, out, err, success(True, True))


def test_an_app_gone_during_the_connect_ends_the_session_once_connected(make_lab, worker_module):
    # The watchdog must not act first: here the worker alone has to notice.
    lab = make_lab(WATCH_PERIOD=60)
    x = Expect(lab, worker_module.URLS)
    lab.behave(nmcli_up={"kill": "app"})
    app = lab.start("--session", UUID, stdin=request_line())
    out, err = app.finish()

    assert_sequence(lab.transcript(), connected_path(x, app) + x.final())
    assert_clean(lab, out, err, success(True, True))


@pytest.mark.parametrize(
    "behaviour",
    [
        pytest.param({"nmcli_down": 1, "nmcli_delete": 1}, id="profile still listed"),
        pytest.param({"nmcli_show": 8}, id="NetworkManager status unavailable"),
    ],
)
def test_an_unconfirmed_removal_leaves_timer_and_watchdog_armed(make_lab, worker_module, behaviour):
    lab = make_lab(WATCH_PERIOD=0.1)
    x = Expect(lab, worker_module.URLS)
    lab.set(tunnel=[])
    lab.behave(**behaviour)
    app = lab.start("--session", UUID, stdin=request_line())
    out, err = app.finish()

    steps = after_up(x, app) + [x.check]
    if "nmcli_show" not in behaviour:
        steps.append(x.addresses)
    assert_sequence(lab.transcript(), steps + x.cleanup() + [x.check])
    assert (out, err) == (FAILURE, b"")
    assert lab.state()["timers"][TIMER] == "active"
    # The watchdog outlives the worker and, seeing it gone, removes the profile itself.
    lab.wait_for(lambda: not lab.watchdogs(), "the watchdog to finish")
    assert_sequence(lab.transcript("watch"), [Repeat(*x.probe_ok()), *x.cleanup()])
