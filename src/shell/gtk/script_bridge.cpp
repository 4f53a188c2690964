/*
 * Carries page calls between WebKit's script-message channel and the back end. page_api_script
 * installs a transport that posts {cmd, args} and turns each reply into a resolved or rejected
 * promise, or into a Uint8Array for bytes. parse_page_call decodes the posted message. A PageReply
 * keeps a reference to the reply and to its JavaScript context until answer() or its destructor
 * settles it once, releasing both. event_script builds the script that pushes an event to the
 * page.
 */
#include "shell/gtk/script_bridge.hpp"

#include <utility>

#include "host/ui_thread.hpp"
#include "shell/answer_bytes.hpp"
#include "shell/page_script.hpp"

namespace kw::gtk {

namespace {

constexpr const char* kNotACall = "expected {\"cmd\": <name>, \"args\": <object>}";
constexpr const char* kNoAnswer = "the call ended without an answer";

// Text of a JSON value that never throws on text that is not UTF-8.
std::string dump(const json& value) { return value.dump(-1, ' ', true, json::error_handler_t::replace); }

// The reply value of `result` in `context`: {ok: value} or {error: text}, or
// {bytes: base64 text} for an answer of bytes, which the page makes a
// Uint8Array. Bytes travel as text because the reply channel carries a typed
// array as an object of numbered members, one by one: seconds for a large image.
JSCValue* reply_value(JSCContext* context, const commands::CommandResult& result) {
  // A failed result holds no value, so it is tested before is_binary() is asked.
  if (result && result->is_binary()) {
    const auto& bytes = result->get_binary();
    gchar* text = g_base64_encode(bytes.data(), bytes.size());
    JSCValue* reply = jsc_value_new_object(context, nullptr, nullptr);
    JSCValue* value = jsc_value_new_string(context, text);
    jsc_value_object_set_property(reply, "bytes", value);
    g_object_unref(value);
    g_free(text);
    return reply;
  }
  json answer = !result                       ? json{{"error", result.error()}}
                : shell::holds_bytes(*result) ? json{{"ok", shell::bytes_as_numbers(*result)}}
                                              : json{{"ok", *result}};
  return jsc_value_new_from_json(context, dump(answer).c_str());
}

// Answers and releases what a reply holds. UI thread.
void settle(JSCContext* context, WebKitScriptMessageReply* reply, const commands::CommandResult& result) {
  JSCValue* value = reply_value(context, result);
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  // These unrefs release the references the constructor took, so settle must run exactly once for
  // each PageReply.
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

std::string transport_prelude(const std::string& label) {
  return "window.__KESTRELWAY_IPC__ = (() => {\n"
         "  const channel = window.webkit.messageHandlers." +
         std::string(kMessageChannel) +
         ";\n"
         "  const bytesOf = (text) => (Uint8Array.fromBase64 ? Uint8Array.fromBase64(text)\n"
         "    : Uint8Array.from(atob(text), (c) => c.charCodeAt(0)));\n"
         "  return {\n"
         "    windowLabel: " +
         dump(json(label)) +
         ",\n"
         "    invoke(cmd, args) {\n"
         "      return channel.postMessage({ cmd, args: args ?? {} })\n"
         "        .then((r) => ('error' in r ? Promise.reject(r.error) : 'bytes' in r ? bytesOf(r.bytes) : r.ok));\n"
         "    },\n"
         "  };\n"
         "})();";
}

}  // namespace

std::string page_api_script(const std::string& label) { return shell::global_api_script(transport_prelude(label)); }

Result<PageCall> parse_page_call(JSCValue* message) {
  // A null message, or one JavaScriptCore cannot turn into JSON, fails the same way as a malformed
  // call.
  char* text = message ? jsc_value_to_json(message, 0) : nullptr;
  if (!text) return fail(kNotACall);
  // Parsing without exceptions yields a discarded value on bad text, which fails the is_object
  // test below.
  json body = json::parse(text, nullptr, false);
  g_free(text);
  if (!body.is_object() || !body.contains("cmd") || !body["cmd"].is_string()) return fail(kNotACall);
  PageCall call{.cmd = body["cmd"].get<std::string>()};
  // Without args the default empty object stays; a given args is moved in as it is, with no check
  // that it is an object.
  if (auto args = body.find("args"); args != body.end()) call.args = std::move(*args);
  return call;
}

PageReply::PageReply(JSCValue* message, WebKitScriptMessageReply* reply)
    : context_(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))),
      reply_(webkit_script_message_reply_ref(reply)) {}

PageReply::~PageReply() {
  if (!reply_) return;
  // Off the UI thread, an idle source on the default main context settles the reply there; Held
  // carries the two references, and the destroy notify frees it.
  if (g_main_context_is_owner(g_main_context_default())) {
    settle(context_, reply_, fail(kNoAnswer));
    return;
  }
  struct Held {
    JSCContext* context;
    WebKitScriptMessageReply* reply;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* held = static_cast<Held*>(data);
        settle(held->context, held->reply, fail(kNoAnswer));
        return G_SOURCE_REMOVE;
      },
      new Held{context_, reply_}, [](gpointer data) { delete static_cast<Held*>(data); });
}

void PageReply::answer(const commands::CommandResult& result) {
  KW_ON_UI_THREAD();
  if (!reply_) return;
  // Clearing reply_ first makes the destructor do nothing later; context_ is cleared because
  // settle has released it.
  settle(context_, std::exchange(reply_, nullptr), result);
  context_ = nullptr;
}

std::string event_script(const std::string& event, const json& payload) {
  // Optional chaining makes the script do nothing when the page has no bridge or no onEvent
  // listener.
  return "window.__KESTRELWAY_IPC__?.onEvent?.(" + dump(json{{"event", event}, {"payload", payload}}) + ");";
}

}  // namespace kw::gtk
