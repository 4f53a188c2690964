/*
 * Checks that parse_accelerator turns plus-separated shortcut text into a value whose gtk_text
 * gives the toolkit's accelerator string, and the exact error text it gives for shortcuts it
 * refuses.
 */
#include "shell/menu/accelerator.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kw::shell::menu {
namespace {

TEST(ParseAccelerator, TurnsThePagesFormIntoGtkText) {
  // Modifier aliases fold together and print as Shift, then Control, then Alt. Key names map to
  // toolkit names, single letters become lowercase, spaces around parts are ignored and a repeated
  // modifier is kept once.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CmdOrCtrl+N", "<Control>n"},
      {"CommandOrControl+Shift+s", "<Shift><Control>s"},
      {"ctrl+alt+Delete", "<Control><Alt>Delete"},
      {"Alt+F4", "<Alt>F4"},
      {"F24", "F24"},
      {"Super+Space", "<Super>space"},
      {"Shift+Enter", "<Shift>Return"},
      {"Ctrl+Plus", "<Control>plus"},
      {"Ctrl+=", "<Control>equal"},
      {"Option+ArrowUp", "<Alt>Up"},
      {"Ctrl+KeyQ", "<Control>q"},
      {"Ctrl+Digit7", "<Control>7"},
      {"Ctrl+Numpad3", "<Control>KP_3"},
      {"Ctrl+NumpadAdd", "<Control>KP_Add"},
      {" Ctrl + Esc ", "<Control>Escape"},
      {"Ctrl+Ctrl+1", "<Control>1"},
  };
  for (const auto& [text, gtk] : cases) {
    auto parsed = parse_accelerator(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(parsed->gtk_text(), gtk) << text;
  }
}

TEST(ParseAccelerator, RefusesWhatIsNotOneKeyWithModifiers) {
  // Each error quotes the whole input and gives one reason. "Ctrl++" counts as an empty part, so a
  // plus key must be written Plus.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid accelerator \"\": empty part"},
      {"Ctrl+", "invalid accelerator \"Ctrl+\": empty part"},
      {"Ctrl++", "invalid accelerator \"Ctrl++\": empty part"},
      {"Ctrl+Shift", "invalid accelerator \"Ctrl+Shift\": no key"},
      {"Ctrl+A+B", "invalid accelerator \"Ctrl+A+B\": more than one key"},
      {"A+Ctrl", "invalid accelerator \"A+Ctrl\": the key must come last"},
      {"Ctrl+Banana", "invalid accelerator \"Ctrl+Banana\": unknown key \"Banana\""},
      {"F25", "invalid accelerator \"F25\": unknown key \"F25\""},
      {"Hyper+A", "invalid accelerator \"Hyper+A\": unknown key \"Hyper\""},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parse_accelerator(text);
    // The streamed gtk_text() is evaluated only when the assertion fails, that is, when parsing
    // wrongly succeeded.
    ASSERT_FALSE(parsed) << text << " parsed as " << parsed->gtk_text();
    EXPECT_EQ(parsed.error(), error);
  }
}

}  // namespace
}  // namespace kw::shell::menu
