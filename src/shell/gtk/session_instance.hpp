// One copy of the desktop program per user session, through GApplication's
// uniqueness on the session bus under the application id.
#pragma once

#include <functional>

namespace kw::gtk {

// Claims the session for this process, before anything else is touched. False
// when another copy holds it: that copy has been asked to bring its main window
// to the front, and this process should end. True when this process is the
// session's copy, and when there is no session bus to ask (then every start
// runs on its own).
bool claim_session();

// What the session's copy does when a later start asks for it; run on the UI
// thread (the main loop's context). Empty to do nothing.
void on_session_activation(std::function<void()> present);

// Gives the claim up once the program is ending, so that a start made while
// this copy ends (a restart into an update) becomes the next copy.
void release_session();

}  // namespace kw::gtk
