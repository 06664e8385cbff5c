// What a provider's WireGuard configuration must look like before the worker sees it.
#include "wireguard/configuration.h"

#include <gtest/gtest.h>

#include "seeds.h"

#include <string>
#include <vector>

namespace kivo::wireguard {
namespace {

using json::Value;

// Base() must pass validate_data, so this key has to satisfy the key rule tested in
// key_rules_test.
constexpr std::string_view server_key = "l0QG2yjDJMIqDlDTT4hxtK2QdfaJk50Lvpa5FJG7HUs=";

// An accepted configuration with one unknown member, "note", that validate_data drops. Every other
// case is built from it through with().
Value base() {
    return {{"serverPublicKey", server_key},
            {"addresses", {"10.64.0.2/32", "fd00:64::2/128"}},
            {"allowedIps", {"0.0.0.0/0", "::/0"}},
            {"dns", {"10.64.0.1"}},
            {"endpoint", "de-1.vpn-kivo.example:51820"},
            {"persistentKeepalive", 25},
            {"ipv6Enabled", true},
            {"note", "dropped"}};
}

// Update replaces top-level members with those in changes, and then the named members are erased.
// A null changes is skipped, so with({}, removed) only removes members.
Value with(Value changes, const std::vector<std::string>& removed = {}) {
    Value data = base();
    if (!changes.is_null()) {
        data.update(changes);
    }
    for (const auto& name : removed) {
        data.erase(name);
    }
    return data;
}

Value repeated(std::string_view text, std::size_t count) {
    Value list = Value::array();
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back(text);
    }
    return list;
}

// Address takes a bare IPv4 or IPv6 address: no leading-zero octet, zone, brackets or embedded
// NUL. Prefix takes address/length, where the length may carry leading zeros or '+' but must stay
// within 32 or 128 and must not overflow. Endpoint splits host and port at the last colon, which
// is why "2001:db8::1" passes as host "2001:db8:" with port 1. The port must be 1 to 65535, and
// the host may be bracketed (even doubly) and at most 253 bytes, with no '_', space or non-ASCII
// byte.
TEST(TextForms, AddressesPrefixesAndEndpoints) {
    struct Case {
        std::string text;
        bool address, prefix, endpoint;
    };
    const Case cases[] = {
        {"10.0.0.2", true, false, false},
        {"0.0.0.0", true, false, false},
        {"255.255.255.255", true, false, false},
        {"256.0.0.1", false, false, false},
        {"10.0.0.02", false, false, false},
        {"10.0.0", false, false, false},
        {"10.0.0.1.5", false, false, false},
        {"2001:db8::1", true, false, true},  // as an endpoint: host "2001:db8:", port 1
        {"::ffff:198.51.100.7", true, false, false},
        {"::ffff:198.51.100.07", false, false, false},
        {"[2001:db8::1]", false, false, false},
        {"fe80::1%eth0", false, false, false},
        {std::string("10.0.0.2\0/24", 12), false, false, false},
        {"10.0.0.2/24", false, true, false},
        {"10.0.0.2/024", false, true, false},
        {"10.0.0.2/+24", false, true, false},
        {"10.0.0.2/32", false, true, false},
        {"10.0.0.2/33", false, false, false},
        {"10.0.0.2/", false, false, false},
        {"10.0.0.2/+", false, false, false},
        {"10.0.0.2/-1", false, false, false},
        {"10.0.0.2/24/1", false, false, false},
        {"10.0.0.2/99999999999999999999", false, false, false},
        {"fd00::2/128", false, true, false},
        {"fd00::2/129", false, false, false},
        {"[fd00::2]/64", false, false, false},
        {"host.example:51820", false, false, true},
        {"host.example:+51820", false, false, true},
        {"host.example:051820", false, false, true},
        {"198.51.100.7:1", false, false, true},
        {"198.51.100.7:65535", false, false, true},
        {"198.51.100.7:0", false, false, false},
        {"198.51.100.7:65536", false, false, false},
        {"198.51.100.7:99999999999999999999", false, false, false},
        {"198.51.100.7:", false, false, false},
        {"198.51.100.7", true, false, false},
        {":51820", false, false, false},
        {"[]:51820", false, false, false},
        {"[2001:db8::1]:443", false, false, true},
        {"[[2001:db8::1]]:443", false, false, true},
        {"2001:db8::1:443", true, false, true},
        {"host_name.example:51820", false, false, false},
        {"host name:51820", false, false, false},
        {"h\xc3\xa9st:51820", false, false, false},
        {std::string(253, 'a') + ":51820", false, false, true},
        {std::string(254, 'a') + ":51820", false, false, false},
        {"[" + std::string(253, 'a') + "]:51820", false, false, true},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE attaches the text to all three expectations, so a failure names the input.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(address(c.text), c.address);
        EXPECT_EQ(prefix(c.text), c.prefix);
        EXPECT_EQ(endpoint(c.text), c.endpoint);
    }
}

// The result holds exactly the seven known members. The extra "note" member is gone, and the
// values shown are kept as they came.
TEST(ValidateData, KeepsExactlyTheSevenMembers) {
    EXPECT_EQ(validate_data(base()), Value({{"addresses", {"10.64.0.2/32", "fd00:64::2/128"}},
                                            {"allowedIps", {"0.0.0.0/0", "::/0"}},
                                            {"dns", {"10.64.0.1"}},
                                            {"endpoint", "de-1.vpn-kivo.example:51820"},
                                            {"ipv6Enabled", true},
                                            {"persistentKeepalive", 25},
                                            {"serverPublicKey", server_key}}));
    // Member order in the worker's line is byte order.
    EXPECT_EQ(json::dump(*validate_data(base())).substr(0, 14), R"({"addresses":[)");
}

// Each case checks one member and that exactly seven remain. The limits are 16 addresses, 128
// allowed networks and 16 DNS servers. A missing or null dns becomes an empty array, and a single
// string becomes a one-element array. A missing or empty endpoint falls back to the first text
// entry of "endpoints", skipping the 7. A keepalive that is negative, fractional, text, null or
// missing becomes 25, and 25.0 is accepted as 25.
TEST(ValidateData, AcceptedFormsAndWhatTheyBecome) {
    struct Case {
        std::string name;
        Value data;
        std::string member;
        Value expected;
    };
    const Case cases[] = {
        {"16 addresses", with({{"addresses", repeated("10.0.0.2/32", 16)}}), "addresses",
         repeated("10.0.0.2/32", 16)},
        {"128 allowed networks", with({{"allowedIps", repeated("10.0.0.0/8", 128)}}), "allowedIps",
         repeated("10.0.0.0/8", 128)},
        {"prefix texts kept as they came",
         with({{"addresses", {"10.0.0.2/024", "10.0.0.3/+24"}}}),
         "addresses",
         {"10.0.0.2/024", "10.0.0.3/+24"}},
        {"16 DNS servers", with({{"dns", repeated("10.64.0.1", 16)}}), "dns",
         repeated("10.64.0.1", 16)},
        {"DNS missing", with({}, {"dns"}), "dns", Value::array()},
        {"DNS null", with({{"dns", nullptr}}), "dns", Value::array()},
        {"DNS one string", with({{"dns", "10.64.0.1"}}), "dns", {"10.64.0.1"}},
        {"DNS empty array", with({{"dns", Value::array()}}), "dns", Value::array()},
        {"DNS over IPv6",
         with({{"dns", {"fd00:64::1", "::ffff:10.0.0.1"}}}),
         "dns",
         {"fd00:64::1", "::ffff:10.0.0.1"}},
        {"bracketed endpoint passed on as it came", with({{"endpoint", "[2001:db8::1]:443"}}),
         "endpoint", "[2001:db8::1]:443"},
        {"doubly bracketed endpoint", with({{"endpoint", "[[2001:db8::1]]:443"}}), "endpoint",
         "[[2001:db8::1]]:443"},
        {"port with a plus", with({{"endpoint", "host.example:+51820"}}), "endpoint",
         "host.example:+51820"},
        {"endpoint from the list",
         with({{"endpoints", {7, "b.example:1", "c.example:2"}}}, {"endpoint"}), "endpoint",
         "b.example:1"},
        {"empty endpoint falls back to the list",
         with({{"endpoint", ""}, {"endpoints", {"b.example:1"}}}), "endpoint", "b.example:1"},
        {"keepalive 0", with({{"persistentKeepalive", 0}}), "persistentKeepalive", 0},
        {"keepalive 65535", with({{"persistentKeepalive", 65535}}), "persistentKeepalive", 65535},
        {"keepalive -5", with({{"persistentKeepalive", -5}}), "persistentKeepalive", 25},
        {"keepalive 2.5", with({{"persistentKeepalive", 2.5}}), "persistentKeepalive", 25},
        {"keepalive 25.0", with({{"persistentKeepalive", 25.0}}), "persistentKeepalive", 25},
        {"keepalive text", with({{"persistentKeepalive", "25"}}), "persistentKeepalive", 25},
        {"keepalive null", with({{"persistentKeepalive", nullptr}}), "persistentKeepalive", 25},
        {"keepalive missing", with({}, {"persistentKeepalive"}), "persistentKeepalive", 25},
        {"IPv6 off with an IPv4 address", with({{"ipv6Enabled", false}}), "ipv6Enabled", false},
        {"IPv6 on with only IPv6 addresses",
         with({{"addresses", {"fd00::2/128"}}}),
         "addresses",
         {"fd00::2/128"}},
    };
    std::size_t row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each input is saved as a seed, numbered from 0 for accepted inputs and from 1000 for
        // refused ones.
        testing::write_seed("wireguard_configuration", row++, json::dump(c.data));
        auto result = validate_data(c.data);
        // Asserting here stops the loop before a failed result is indexed.
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ((*result)[c.member], c.expected);
        EXPECT_EQ(result->size(), 7U);
    }
}

// Every refusal is the same client error with configuration_invalid, whatever the rule. Among the
// refused: addresses without a length, DNS entries with one, a keepalive above 65535 or beyond 64
// bits, and an ipv6Enabled switch that is missing or not a boolean. IPv6 off is refused only when
// no address is IPv4.
TEST(ValidateData, RefusedForms) {
    const std::pair<std::string, Value> cases[] = {
        {"not an object", Value::array()},
        {"null (no data member)", Value()},
        {"server key missing", with({}, {"serverPublicKey"})},
        {"server key of 31 bytes",
         with({{"serverPublicKey", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="}})},
        {"server key all zero",
         with({{"serverPublicKey", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}})},
        {"server key not text", with({{"serverPublicKey", 5}})},
        {"no addresses", with({{"addresses", Value::array()}})},
        {"17 addresses", with({{"addresses", repeated("10.0.0.2/32", 17)}})},
        {"address without a length", with({{"addresses", {"10.0.0.2"}}})},
        {"address not text", with({{"addresses", {"10.0.0.2/32", 7}}})},
        {"address length overflow", with({{"addresses", {"10.0.0.2/99999999999999999999"}}})},
        {"IPv4 length 33", with({{"addresses", {"10.0.0.2/33"}}})},
        {"IPv6 length 129", with({{"addresses", {"10.0.0.2/32", "fd00::2/129"}}})},
        {"addresses not an array", with({{"addresses", "10.0.0.2/32"}})},
        {"no allowed networks", with({{"allowedIps", Value::array()}})},
        {"129 allowed networks", with({{"allowedIps", repeated("10.0.0.0/8", 129)}})},
        {"allowed network with a leading zero", with({{"allowedIps", {"10.0.0.00/8"}}})},
        {"17 DNS servers", with({{"dns", repeated("10.64.0.1", 17)}})},
        {"DNS with a prefix", with({{"dns", {"10.64.0.1/32"}}})},
        {"DNS a number", with({{"dns", 10}})},
        {"DNS an object", with({{"dns", Value::object()}})},
        {"DNS entry null", with({{"dns", {nullptr}}})},
        {"no endpoint", with({}, {"endpoint"})},
        {"endpoint a number, no list", with({{"endpoint", 51820}})},
        {"endpoint list without text", with({{"endpoints", {1, nullptr}}}, {"endpoint"})},
        {"endpoint without a port", with({{"endpoint", "host.example"}})},
        {"endpoint port 0", with({{"endpoint", "host.example:0"}})},
        {"endpoint port 65536", with({{"endpoint", "host.example:65536"}})},
        {"endpoint host of 254 bytes", with({{"endpoint", std::string(254, 'a') + ":1"}})},
        {"endpoint host with a slash", with({{"endpoint", "host/x:1"}})},
        {"keepalive 70000", with({{"persistentKeepalive", 70000}})},
        {"keepalive beyond 64 bits signed",
         with({{"persistentKeepalive", 18446744073709551615ULL}})},
        {"IPv6 switch missing", with({}, {"ipv6Enabled"})},
        {"IPv6 switch as text", with({{"ipv6Enabled", "true"}})},
        {"IPv6 off with only IPv6 addresses",
         with({{"ipv6Enabled", false}, {"addresses", {"fd00::2/128"}}})},
    };
    // Refused inputs start at 1000 so their seed numbers stay apart from the accepted rows.
    std::size_t row = 1000;
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        testing::write_seed("wireguard_configuration", row++, json::dump(data));
        EXPECT_EQ(validate_data(data),
                  std::unexpected(ApiError::client(std::string(configuration_invalid))));
    }
}

}  // namespace
}  // namespace kivo::wireguard
