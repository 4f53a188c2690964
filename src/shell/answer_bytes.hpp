// Answers to pages may carry bytes as JSON binary values: the desktop shell
// hands an answer that is bytes to the page as a Uint8Array (sent as base64
// text, not as a long array of numbers); elsewhere, and wherever a transport
// sends JSON text, bytes are written as arrays of numbers.
#pragma once

#include <nlohmann/json.hpp>

namespace kw::shell {

using json = nlohmann::json;

// Whether `value` is, or holds at any depth, a binary value.
bool holds_bytes(const json& value);
// `value` with each binary value in it made an array of its bytes.
json bytes_as_numbers(json value);

}  // namespace kw::shell
