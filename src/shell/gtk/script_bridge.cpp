#include "shell/gtk/script_bridge.hpp"

#include "shell/page_script.hpp"

namespace kw::gtk {

namespace {

constexpr const char* kNotACall = "expected {\"cmd\": <name>, \"args\": <object>}";

// Text of a JSON value that never throws on text that is not UTF-8.
std::string dump(const json& value) { return value.dump(-1, ' ', true, json::error_handler_t::replace); }

std::string transport_prelude(const std::string& label) {
  return "window.__KESTRELWAY_IPC__ = (() => {\n"
         "  const channel = window.webkit.messageHandlers." + std::string(kMessageChannel) + ";\n"
         "  return {\n"
         "    windowLabel: " + dump(json(label)) + ",\n"
         "    invoke(cmd, args) {\n"
         "      return channel.postMessage({ cmd, args: args ?? {} })\n"
         "        .then((r) => ('error' in r ? Promise.reject(r.error) : r.ok));\n"
         "    },\n"
         "  };\n"
         "})();";
}

}  // namespace

std::string page_api_script(const std::string& label) { return shell::global_api_script(transport_prelude(label)); }

Result<PageCall> parse_page_call(JSCValue* message) {
  char* text = message ? jsc_value_to_json(message, 0) : nullptr;
  if (!text) return fail(kNotACall);
  json body = json::parse(text, nullptr, false);
  g_free(text);
  if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string()) return fail(kNotACall);
  PageCall call{.cmd = body["cmd"].get<std::string>()};
  if (auto args = body.find("args"); args != body.end()) call.args = std::move(*args);
  return call;
}

void answer_page(WebKitScriptMessageReply* reply, const commands::CommandResult& result) {
  // Values for a reply are copied out of whatever context holds them; one context serves every reply.
  static JSCContext* const replies = jsc_context_new();
  json answer = result ? json{{"ok", *result}} : json{{"error", result.error()}};
  JSCValue* value = jsc_value_new_from_json(replies, dump(answer).c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(reply);
}

std::string event_script(const std::string& event, const json& payload) {
  return "window.__KESTRELWAY_IPC__?.onEvent?.(" + dump(json{{"event", event}, {"payload", payload}}) + ");";
}

}  // namespace kw::gtk
