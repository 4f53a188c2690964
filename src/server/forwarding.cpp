/*
 * Forwards one request to the local server on the given port, with both timeouts set to five
 * seconds and the JSON body limit, and returns its parsed JSON answer.
 */
#include "server/forwarding.hpp"

namespace kw::server {

namespace {
using namespace std::chrono_literals;
constexpr http::Timeouts kForwardTimeouts{5s, 5s};
}  // namespace

Result<http::json> forward_request(std::uint16_t port, http::Method method, const std::string& path,
                                   const std::optional<http::json>& body) {
  // The refused path is quoted through dump with invalid UTF-8 replaced, so a malformed path
  // cannot make building the error text throw.
  if (!path.starts_with("/"))
    return fail(fill(kRelativePathText, http::json(path).dump(-1, ' ', false, http::json::error_handler_t::replace)));

  std::optional<std::string> json_body;
  if (body) {
    try {
      json_body = body->dump();
    } catch (const http::json::exception& e) {
      return fail(fill(kSerializeFailedText, e.what()));
    }
  }

  auto call = http::make_call(port, method, path, kForwardTimeouts);
  call.json_body = std::move(json_body);
  call.body_limit = http::kJsonLimit;
  auto answer = http::send(call);
  if (answer.outcome != http::Outcome::Success) return fail(answer.error_text);
  return http::read_json(answer.body, kResponseReadFailedText);
}

}  // namespace kw::server
