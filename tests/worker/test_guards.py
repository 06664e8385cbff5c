"""The entry point, the watchdog and the recovery mode, against the fake system tools."""

import os

import pytest

from expect import UUID, Expect, Repeat, assert_sequence

ABSENT_PID = "4194305"  # above the largest pid_max Linux allows


@pytest.mark.parametrize(
    "argv",
    [
        pytest.param([], id="no arguments"),
        pytest.param(["--session"], id="no UUID"),
        pytest.param(["--session", UUID.upper()], id="uppercase UUID"),
        pytest.param(["--recover", UUID.upper()], id="recover with an uppercase UUID"),
        pytest.param(["--session", UUID + "\n"], id="UUID with a line feed"),
        pytest.param(["--session", "{" + UUID + "}"], id="UUID in braces"),
        pytest.param([UUID, "--session"], id="arguments swapped"),
        pytest.param(["--watch", UUID], id="watch without P"),
        pytest.param(["--watch", UUID, "12a"], id="watch with a letter in P"),
        pytest.param(["--watch", UUID, ""], id="watch with an empty P"),
        pytest.param(["--watch", UUID, "-1"], id="watch with a sign in P"),
        pytest.param(["--watch", UUID, "\u0661\u0662"], id="watch with non-ASCII digits"),
        pytest.param(["--watch", UUID, "12", "extra"], id="watch with a fifth argument"),
        pytest.param(["--connect", UUID], id="unknown mode"),
    ],
)
def test_bad_arguments_exit_2_and_do_nothing(lab, argv):
    done = lab.run(*argv)
    assert (done.returncode, done.stdout, done.stderr) == (2, b"", b"")
    assert lab.transcript("session", "watch", "recover", "test") == []


@pytest.mark.parametrize(
    "extra, constants, change, profiles",
    [
        pytest.param([], {}, None, {}, id="active profile"),
        pytest.param(["more", "arguments"], {}, None, {}, id="further arguments ignored"),
        pytest.param([], {}, lambda lab: lab.set(profiles={}), {}, id="no profile"),
        pytest.param(
            [],
            {"CLEANUP_LIMIT": 1.5},
            lambda lab: lab.behave(nmcli_down="hang", nmcli_delete="hang"),
            {UUID: {"active": True}},
            id="nmcli hangs",
        ),
    ],
)
def test_recovery_removes_the_profile_quietly(
    make_lab, worker_module, extra, constants, change, profiles
):
    lab = make_lab(**constants)
    lab.set(profiles={UUID: {"active": True}})
    if change:
        change(lab)
    done = lab.run("--recover", UUID, *extra)

    assert (done.returncode, done.stdout, done.stderr) == (0, b"", b"")
    assert_sequence(lab.transcript("recover"), Expect(lab, worker_module.URLS).cleanup())
    assert lab.state()["profiles"] == profiles


def test_recovery_without_nmcli_still_exits_quietly(lab):
    (lab.bin / "nmcli").unlink()
    done = lab.run("--recover", UUID)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"", b"")


def test_watchdog_removes_the_profile_after_two_failed_probes_in_a_row(make_lab, worker_module):
    lab = make_lab(WATCH_PERIOD=0.01)
    x = Expect(lab, worker_module.URLS)
    failed = [7] * len(x.urls)
    # fail, succeed (the count starts again), fail, fail
    lab.set(
        profiles={UUID: {"active": True}},
        curl={"watch": {"unbound": failed + [0] + failed + failed}},
    )
    app = lab.start("--watch", UUID, str(os.getpid()))

    assert app.finish() == (b"READY\n", b"")
    assert app.status() == 0
    probes = x.probe_failed() + x.probe_ok() + x.probe_failed() + x.probe_failed()
    assert_sequence(lab.transcript("watch"), probes + x.cleanup())
    assert lab.state()["profiles"] == {}


@pytest.mark.parametrize(
    "program, action, probes",
    [
        pytest.param(ABSENT_PID, None, lambda x: [], id="the program is gone"),
        pytest.param(
            str(os.getpid()),
            lambda app: app.exit(),
            lambda x: [Repeat(*x.probe_ok())],
            id="the session worker is gone",
        ),
    ],
)
def test_watchdog_removes_the_profile_when_its_parties_are_gone(
    make_lab, worker_module, program, action, probes
):
    lab = make_lab(WATCH_PERIOD=0.05)
    x = Expect(lab, worker_module.URLS)
    lab.set(profiles={UUID: {"active": True}})
    app = lab.start("--watch", UUID, program)

    assert app.line() == b"READY\n"
    if action:
        action(app)
    lab.wait_for(lambda: not lab.watchdogs(), "the watchdog to finish")
    assert_sequence(lab.transcript("watch"), probes(x) + x.cleanup())
    assert lab.state()["profiles"] == {}
