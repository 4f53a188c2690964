// The page side of the desktop shell: the global script API's transport over
// a WebKit script-message channel, the decoding of page calls, their answers
// and the events pushed into pages.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "commands/dispatcher.hpp"

namespace kw::gtk {

// window.webkit.messageHandlers.<name>: the pages' one channel to the back end.
inline constexpr const char* kMessageChannel = "kestrelway";

// The whole global script API for the window `label`, to run at document start.
std::string page_api_script(const std::string& label);

struct PageCall {
  std::string cmd;
  json args = json::object();
};

// Decodes a message {cmd, args} posted on the channel.
Result<PageCall> parse_page_call(JSCValue* message);

// One page call's reply: holds the reply and the JavaScript context of the
// message it answers until the answer is sent, since a reply value belongs to
// the context of its message. Made and answered on the UI thread; may be let
// go on any thread (what it still holds is then answered and released on the
// UI thread).
class PageReply {
 public:
  PageReply(JSCValue* message, WebKitScriptMessageReply* reply);
  ~PageReply();
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  // Settles the page's promise with {ok: result} or {error: text}; a reply
  // already answered stays as it was. UI thread only.
  void answer(const commands::CommandResult& result);

 private:
  JSCContext* context_;
  WebKitScriptMessageReply* reply_;
};

// The script that hands one event to the page's listeners.
std::string event_script(const std::string& event, const json& payload);

}  // namespace kw::gtk
