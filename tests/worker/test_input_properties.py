"""Property-based checks of the worker's own input rules: whatever the input line holds, each rule
either refuses it with its Failure or gives a value that keeps the rule's promise."""

import ipaddress

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

FIELDS = ("server", "username", "localId", "remoteId", "password", "protocol")
SLOW = settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
values = st.one_of(st.text(max_size=600), st.integers(), st.none(), st.booleans(),
                   st.lists(st.text(max_size=8), max_size=2))


@SLOW
@given(request=st.dictionaries(st.sampled_from(FIELDS), values))
def test_ikev2_settings_never_add_a_key_to_the_plugin_data(worker_module, request):
    try:
        settings_text = worker_module.ikev2_settings(request)
    except worker_module.Failure:
        return
    # The plug-in reads "key=value" pairs separated by commas: nine pairs, whatever the values.
    assert settings_text.count(",") == 8
    assert not any(c in settings_text for c in "\r\n\x00\\")


@SLOW
@given(text=st.one_of(st.text(max_size=80), st.from_regex(r"\[*[0-9a-f:.]{0,40}\]*:\+?[0-9]{1,7}")))
def test_endpoints_reach_libnm_in_the_normal_form(worker_module, text):
    try:
        normal = worker_module.endpoint(text)
    except worker_module.Failure:
        return
    host, _, port = normal.rpartition(":")
    assert "+" not in port and port == str(int(port))
    assert not host.startswith("[[") and not host.endswith("]]")
    if ":" in host:
        assert host.startswith("[") and host.endswith("]")


@SLOW
@given(text=st.one_of(st.text(max_size=60), st.from_regex(r"[0-9a-f:.]{1,40}/\+?[0-9]{1,4}")))
def test_prefixes_are_refused_or_fit_their_family(worker_module, text):
    try:
        address, length = worker_module.prefix(text)
    except (worker_module.Failure, ValueError):
        return
    assert isinstance(address, (ipaddress.IPv4Address, ipaddress.IPv6Address))
    assert 0 <= length <= address.max_prefixlen
