"""The provider simulator under the provider's own name, for end-to-end runs of the real binary.

The app has its provider compiled in, so tests give it the simulator at that name instead: the
test process runs in private mount and network namespaces (its CTest entry starts it with
``unshare --mount --net --fork``), where :func:`provider_at_its_own_name` starts the simulator on
port 443 of the namespace's loopback, points the host name at it in a private ``/etc/hosts`` and
adds its CA to a private copy of the system trust store. Nothing outside the namespaces changes.
"""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Iterator

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "fixtures"))

from provider import ProviderSim  # noqa: E402
import keyring_session  # noqa: E402

PROVIDER_HOST = "vpn-kivo.example"
# The simulator's demo account.
DEMO_EMAIL = "demo@vpn-kivo.example"
DEMO_PASSWORD = "demo-password"
NAMESPACE_FLAG = "KIVO_E2E_PROVIDER_NAMESPACE"
TRUST_STORE = "/etc/ssl/certs/ca-certificates.crt"


def in_private_namespace() -> bool:
    return os.environ.get(NAMESPACE_FLAG) == "1"


def _bind(source: Path, target: str) -> None:
    subprocess.run(["mount", "--bind", str(source), target], check=True)


@contextlib.contextmanager
def provider_at_its_own_name() -> Iterator[ProviderSim]:
    if not in_private_namespace():
        raise RuntimeError(f"run inside unshare --mount --net --fork with {NAMESPACE_FLAG}=1")
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with tempfile.TemporaryDirectory(prefix="kivo-e2e-provider-") as scratch:
        directory = Path(scratch)
        with ProviderSim(state_dir=directory / "sim", port=443, hostname=PROVIDER_HOST) as sim:
            hosts = directory / "hosts"
            hosts.write_text(f"127.0.0.1 localhost\n::1 localhost\n127.0.0.1 {PROVIDER_HOST}\n")
            trust = directory / "ca-certificates.crt"
            trust.write_bytes(Path(TRUST_STORE).read_bytes() + Path(sim.ca).read_bytes())
            _bind(hosts, "/etc/hosts")
            _bind(trust, TRUST_STORE)
            try:
                yield sim
            finally:
                subprocess.run(["umount", TRUST_STORE], check=False)
                subprocess.run(["umount", "/etc/hosts"], check=False)


@pytest.fixture(name="app")
def keyring_app(tmp_path: Path, provider: ProviderSim) -> Iterator:
    """A fresh app signed out, with a keyring of its own (``app.keyring``) and the simulator reset."""
    from harness import Kivo

    provider.reset()
    with keyring_session.KeyringSession(tmp_path / "keyring") as keyring:
        with Kivo(tmp_path / "app", extra_env=keyring.environment) as kivo:
            kivo.keyring = keyring
            yield kivo


@pytest.fixture(scope="module")
def provider() -> Iterator[ProviderSim]:
    """One simulator at the provider's name for a module; tests reset it as they need."""
    with provider_at_its_own_name() as sim:
        yield sim
