// The scan of text that a Bot wants to type into an app: secrets and payment card numbers are
// never typed, whatever the user allowed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The text without the invisible format characters (soft hyphen, zero-width and bidirectional
// marks, word joiners, byte-order mark) that could otherwise be slipped inside a secret to hide
// it from the patterns. Every other character stays, in order.
std::string strip_invisible_chars(std::string_view text);

// The Luhn test over a string of ASCII digits: from the right, even positions add their value,
// odd positions add twice their value (less 9 above 9); the sum must be a multiple of 10.
bool luhn_passes(std::string_view ascii_digits);

// The kind of secret that `text` looks like: the kind of the first secret shape that matches,
// else "card" for a card-number match whose 13 to 19 ASCII digits pass the Luhn test, else none.
std::optional<std::string> typed_text_secret_kind(std::string_view text);

// The refusal message for a secret of `kind`.
std::string secret_refusal_message(std::string_view kind);

}  // namespace velmora
