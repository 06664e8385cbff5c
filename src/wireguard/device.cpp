/*
 * Keeps the device's WireGuard private key and ID in two keyring items and turns the private key
 * into its public key through a short Python program. device_private_key and load_or_create read
 * their item and, when it is empty, create a value and store it before returning it, mapping
 * keyring errors to WireGuard sentences. check_dependencies and derive_public_key run python3 with
 * the platform's path under python_limit. The private key reaches the derivation only on standard
 * input, and transient copies of it are overwritten after use.
 */
#include "wireguard/device.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/random.h"
#include "core/secret.h"
#include "core/text.h"
#include "vpn/host.h"

namespace kivo::wireguard {

namespace {

constexpr std::size_t key_bytes = 32;
constexpr std::size_t key_text_length = 44;
constexpr std::size_t device_id_length = 36;

constexpr std::string_view dependency_probe =
    "import gi;gi.require_version('NM','1.0');from gi.repository import NM;"
    "from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey";
constexpr std::string_view derivation_program =
    "import sys,base64;from cryptography.hazmat.primitives.asymmetric.x25519 import "
    "X25519PrivateKey;from cryptography.hazmat.primitives.serialization import "
    "Encoding,PublicFormat;k=X25519PrivateKey.from_private_bytes(base64.b64decode(sys.stdin."
    "readline().strip(),validate=True));print(base64.b64encode(k.public_key().public_bytes("
    "Encoding.Raw,PublicFormat.Raw)).decode())";
// Any edit to either program text must update these lengths, or the build stops.
static_assert(dependency_probe.size() == 147);
static_assert(derivation_program.size() == 367);

// The token store answers in its own sentences; the WireGuard ones say what the user can do.
std::unexpected<ApiError> read_failure(std::string_view store_sentence) {
    // Only the unavailable sentence is told apart; any other store error reads as a locked keyring
    // here and as a failed save in write_failure.
    return client_failure(store_sentence == auth::keyring_unavailable ? keyring_unavailable
                                                                      : keyring_locked);
}
std::unexpected<ApiError> write_failure(std::string_view store_sentence) {
    return client_failure(store_sentence == auth::keyring_unavailable ? keyring_unavailable
                                                                      : keyring_not_saved);
}

vpn::HostCommand python(const WireGuardContext& context, std::string_view program) {
    auto command = vpn::host(context.platform.python, context.platform.path);
    command.arg("-c").arg(program);
    return command;
}

}  // namespace

bool key(std::string_view text) {
    // The length test runs before decoding: 44 characters is the padded Base64 length of 32 bytes,
    // so any other length is refused at once.
    if (text.size() != key_text_length) {
        return false;
    }
    auto bytes = base64_decode(text, Base64Alphabet::standard, Base64Padding::with);
    if (!bytes || bytes->size() != key_bytes) {
        return false;
    }
    const bool all_zero = std::all_of(bytes->begin(), bytes->end(), [](auto b) { return b == 0; });
    // When a private key is being checked, these bytes are key material, so they are overwritten
    // before the function returns, whatever the result.
    explicit_bzero(bytes->data(), bytes->size());
    return !all_zero;
}

bool device_id(std::string_view text) {
    return text.size() == device_id_length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                      c == '-';
           });
}

ApiResult<void> check_dependencies(const WireGuardContext& context) {
    // The probe reads nothing, so it gets the null device rather than the program's own input.
    auto finished = vpn::run_with_limit(python(context, dependency_probe), context.python_limit,
                                        vpn::Capture::nothing);
    if (!finished) {
        // Only a python3 that could not be started counts as unavailable; any other run failure,
        // and any non-zero exit such as one from a failed import, counts as missing.
        return client_failure(finished.error() == vpn::RunFailure::not_started
                                  ? dependencies_unavailable
                                  : dependencies_missing);
    }
    if (finished->exit_status != 0) {
        return client_failure(dependencies_missing);
    }
    return {};
}

ApiResult<std::string> device_private_key(const WireGuardContext& context) {
    auto stored = context.private_key.get();
    if (!stored) {
        return read_failure(stored.error());
    }
    std::string text;
    if (stored->has_value()) {
        text = std::move(**stored);
    } else {
        // Used as they come: X25519 clamps the scalar itself, and the stored text must stay the
        // bytes that were drawn.
        std::array<std::uint8_t, key_bytes> bytes{};
        random_bytes(bytes);
        text = base64_encode(bytes, Base64Alphabet::standard, Base64Padding::with);
        explicit_bzero(bytes.data(), bytes.size());
        // The new key is stored before it is used, so a failed save leaves no key in use that the
        // keyring does not hold.
        if (auto written = context.private_key.set(text); !written) {
            wipe(text);
            return write_failure(written.error());
        }
    }
    // A stored key and a fresh one both pass the key rule here; a stored key that fails is wiped
    // from memory and reported, and the keyring item is left as it was.
    if (!key(text)) {
        wipe(text);
        return client_failure(stored_key_invalid);
    }
    return text;
}

ApiResult<std::string> load_or_create(const WireGuardContext& context) {
    auto stored = context.device_id.get();
    if (!stored) {
        return read_failure(stored.error());
    }
    if (stored->has_value()) {
        // A stored ID is returned unchecked; payload applies device_id to it.
        return std::move(**stored);
    }
    std::string made = new_uuid();
    if (auto written = context.device_id.set(made); !written) {
        return write_failure(written.error());
    }
    return made;
}

ApiResult<std::string> derive_public_key(const WireGuardContext& context,
                                         std::string_view private_key) {
    auto started = python(context, derivation_program)
                       .input(vpn::Stream::pipe)
                       .output(vpn::Stream::pipe)
                       .error(vpn::Stream::null)
                       .spawn();
    if (!started) {
        return client_failure(derivation_failed);
    }
    vpn::Child child = std::move(*started);
    {
        // The input handle lives only in this block, so it is gone before finish_with_limit waits.
        // Every early exit kills and waits for the child, so no process is left running.
        auto input = child.take_input();
        if (!input) {
            child.kill();
            child.wait();
            return client_failure(key_input_unavailable);
        }
        // The newline ends the line the program reads with readline; this joined copy holds the
        // key, so it is wiped whatever the write did.
        std::string line = std::string(private_key) + "\n";
        const bool written = vpn::write_all(input->get(), line);
        wipe(line);
        if (!written) {
            child.kill();
            child.wait();
            return client_failure(key_input_failed);
        }
    }
    auto finished = vpn::finish_with_limit(std::move(child), context.python_limit);
    if (!finished) {
        return client_failure(derivation_wait_failed);
    }
    if (finished->exit_status != 0) {
        return client_failure(derivation_failed);
    }
    // Surrounding white space, such as print's newline, is trimmed, and the answer must itself
    // pass the key rule, so empty or malformed output counts as a failed derivation.
    auto public_key = std::string(text::trim_white_space(finished->output));
    if (!key(public_key)) {
        return client_failure(derivation_failed);
    }
    return public_key;
}

}  // namespace kivo::wireguard
