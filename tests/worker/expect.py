"""The transcript lines the worker's calls should produce, as the fakes render them."""

import json
import re
import shlex

import pytest

PYTHON = "/usr/bin/python3"
UUID = "0f1e2d3c-4b5a-4987-a654-3210fedcba98"
# The password of the tests' standard request, which the fake gateway behind the fake nmcli
# accepts, and how it must be written on nmcli's standard input to arrive unchanged.
PASSWORD = "pa,ss\\wo=rd \u00fc"
WRITTEN = "pa,ss\\\\wo=rd \u00fc"


class Repeat:
    """Zero or more repetitions of a block of transcript lines."""

    def __init__(self, *lines):
        self.lines = lines


def assert_sequence(actual, expected):
    """Compares a transcript with the expected lines, where Repeat stands for a repeated block."""
    pattern = ""
    for item in expected:
        if isinstance(item, Repeat):
            pattern += "(?:" + "".join(re.escape(entry + "\n") for entry in item.lines) + ")*"
        else:
            pattern += re.escape(item + "\n")
    text = "".join(entry + "\n" for entry in actual)
    if not re.fullmatch(pattern, text):
        shown = []
        for item in expected:
            if isinstance(item, Repeat):
                shown += ["( " + entry for entry in item.lines] + [")*"]
            else:
                shown.append(item)
        pytest.fail(
            "transcript differs\n--- expected\n%s\n--- actual\n%s" % ("\n".join(shown), text)
        )


def line(*argv):
    return shlex.join(argv)


class Expect:
    def __init__(self, lab, urls, uuid=UUID):
        self.lab = lab
        self.urls = urls
        self.uuid = uuid
        self.unit = "vpn-kivo-session-" + uuid + ".timer"

    def curl(self, url, *bound):
        return line(
            "curl", "--silent", "--fail", "--max-time", "3", "--output", "/dev/null", *bound, url
        )

    @staticmethod
    def bound(address, interface=None):
        return ["--ipv6" if ":" in address else "--ipv4", "--interface", interface or address]

    def probe_ok(self, *bound):
        return [self.curl(self.urls[0], *bound)]

    def probe_failed(self, *bound):
        return [self.curl(url, *bound) for url in self.urls]

    def add(self, settings):
        return line(
            "nmcli",
            "connection",
            "add",
            "save",
            "no",
            "type",
            "vpn",
            "vpn-type",
            "strongswan",
            "connection.id",
            "VPN Kivo session " + self.uuid[:8],
            "connection.uuid",
            self.uuid,
            "connection.autoconnect",
            "no",
            "vpn.data",
            settings,
            "vpn.secrets",
            "",
        )

    def lease(self):
        return line(
            "systemd-run",
            "--user",
            "--quiet",
            "--collect",
            "--unit=vpn-kivo-session-" + self.uuid,
            "--on-active=90s",
            "--timer-property=AccuracySec=1s",
            PYTHON,
            str(self.lab.script),
            "--recover",
            self.uuid,
        )

    def is_active(self):
        return line("systemctl", "--user", "is-active", self.unit)

    def arm(self):
        return [self.lease(), self.is_active()]

    def spawn(self, app):
        return line(PYTHON, str(self.lab.script), "--watch", self.uuid, str(app.pid))

    addresses = "ip -j address show"

    def up(self, written=WRITTEN):
        command = line(
            "nmcli",
            "--wait",
            "30",
            "connection",
            "up",
            "uuid",
            self.uuid,
            "passwd-file",
            "/dev/stdin",
        )
        return command + "  <<< " + json.dumps("vpn.secrets.password:" + written + "\n")

    check = line("nmcli", "-t", "-f", "UUID", "connection", "show", "--active")

    def renew(self):
        return line("systemctl", "--user", "restart", self.unit)

    def cleanup(self):
        return [
            line("nmcli", "--wait", "5", "connection", verb, "uuid", self.uuid)
            for verb in ("down", "delete")
        ]

    def final(self):
        return self.cleanup() + [self.check, line("systemctl", "--user", "stop", self.unit)]
