/*
 * Builds the script the page gets before its own code and reads and answers its posted calls. The
 * script posts JSON text stamped with the key, and read_call checks that key before handing on the
 * command and its arguments. envelope wraps an answer's JSON text as the object the script turns
 * into a resolved or rejected promise.
 */
#include "shell/bridge.h"

#include <openssl/crypto.h>

namespace kivo::shell {

std::string bridge_script(std::string_view key) {
    // The key is URL-safe Base64, so it needs no escaping inside the string literal.
    std::string script = R"JS((() => {
  "use strict";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.)JS";
    // Spliced in as a property name of messageHandlers.
    script += bridge_handler_name;
    script += R"JS(;
  if (!handler) {
    return;
  }
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const key = ")JS";
    // Spliced between the literal's quotes.
    script += key;
    script += R"JS(";
  const invoke = (command, args) => {
    let message;
    try {
      message = stringify({ key, command: String(command), args: args === undefined ? null : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return post(message).then((text) => {
      const answer = parse(text);
      if (answer.ok) {
        return answer.value;
      }
      throw answer.error;
    });
  };
  const bridge = Object.freeze({ core: Object.freeze({ invoke }) });
  Object.defineProperty(window, "__HOST_BRIDGE__", { value: bridge, enumerable: false, configurable: false, writable: false });
})();
)JS";
    return script;
}

std::expected<BridgeCall, std::string> read_call(std::string_view message, std::string_view key) {
    // The ordered parse keeps the argument object's member order for decode_args.
    auto parsed = json::parse_ordered(message);
    if (!parsed || !parsed->is_object()) {
        // Anything but a JSON object is refused with an empty command name.
        return std::unexpected(not_found_message(""));
    }
    std::string command;
    if (auto it = parsed->find("command"); it != parsed->end() && it->is_string()) {
        command = it->get<std::string>();
    }
    auto sent_key = parsed->find("key");
    // Lengths are compared first; CRYPTO_memcmp then takes the same time wherever the bytes
    // differ.
    bool key_matches =
        sent_key != parsed->end() && sent_key->is_string() &&
        sent_key->get_ref<const std::string&>().size() == key.size() &&
        CRYPTO_memcmp(sent_key->get_ref<const std::string&>().data(), key.data(), key.size()) == 0;
    if (!key_matches) {
        // A wrong or missing key gets the same sentence as an unknown command of that name.
        return std::unexpected(not_found_message(command));
    }
    json::OrderedValue args;
    if (auto it = parsed->find("args"); it != parsed->end()) {
        // Without "args" the value stays default-constructed, which the dispatcher receives as
        // null.
        args = std::move(*it);
    }
    return BridgeCall{std::move(command), std::move(args)};
}

std::string envelope(const Answer& answer) {
    // answer.json is already JSON text, so it is inserted unquoted.
    return answer.ok ? R"({"ok":true,"value":)" + answer.json + "}"
                     : R"({"ok":false,"error":)" + answer.json + "}";
}

}  // namespace kivo::shell
