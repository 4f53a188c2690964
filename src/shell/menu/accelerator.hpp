// Keyboard accelerators of menu items, written as the pages write them:
// modifiers and one key joined by "+", case-insensitive ("CmdOrCtrl+Shift+N",
// "Alt+F4", "Ctrl+Plus"). Parsed into a GTK accelerator text.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kw::shell::menu {

struct Accelerator {
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool super = false;
  std::string key;  // the GDK key name, e.g. "n", "F4", "Return", "plus"

  // The form gtk_accelerator_parse reads, e.g. "<Shift><Control>n".
  std::string gtk_text() const;
  bool operator==(const Accelerator&) const = default;
};

// Error texts.
inline constexpr const char* kAcceleratorInvalid = "invalid accelerator \"{}\": {}";

Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace kw::shell::menu
