/*
 * Parses accelerator text such as "Ctrl+Shift+F5" into modifier flags and a GDK key name, and
 * writes an Accelerator back in GTK's accelerator syntax. parse_accelerator splits on '+', trims
 * spaces and upper-cases each part. It treats known modifier words as flags and sends the one
 * remaining part through key_name, which handles letters, digits, web key codes, function and
 * keypad keys, and the named-key table. For example "ctrl + shift + a" gives control, shift and
 * key "a", which gtk_text writes as "<Shift><Control>a".
 */
#include "shell/menu/accelerator.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace kw::shell::menu {

namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  // Each char is passed as unsigned char, because std::toupper accepts only unsigned char values
  // or EOF.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Spelled key names (upper case) and their GDK names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 54> kNamedKeys{{
    {"BACKQUOTE", "grave"},
    {"`", "grave"},
    {"BACKSLASH", "backslash"},
    {"\\", "backslash"},
    {"BRACKETLEFT", "bracketleft"},
    {"[", "bracketleft"},
    {"BRACKETRIGHT", "bracketright"},
    {"]", "bracketright"},
    {"COMMA", "comma"},
    {",", "comma"},
    {"EQUAL", "equal"},
    {"=", "equal"},
    {"MINUS", "minus"},
    {"-", "minus"},
    {"PERIOD", "period"},
    {".", "period"},
    {"QUOTE", "apostrophe"},
    {"'", "apostrophe"},
    {"SEMICOLON", "semicolon"},
    {";", "semicolon"},
    {"SLASH", "slash"},
    {"/", "slash"},
    {"PLUS", "plus"},
    {"BACKSPACE", "BackSpace"},
    {"CAPSLOCK", "Caps_Lock"},
    {"ENTER", "Return"},
    {"RETURN", "Return"},
    {"SPACE", "space"},
    {"TAB", "Tab"},
    {"DELETE", "Delete"},
    {"END", "End"},
    {"HOME", "Home"},
    {"INSERT", "Insert"},
    {"PAGEDOWN", "Page_Down"},
    {"PAGEUP", "Page_Up"},
    {"PRINTSCREEN", "Print"},
    {"SCROLLLOCK", "Scroll_Lock"},
    {"ARROWDOWN", "Down"},
    {"DOWN", "Down"},
    {"ARROWLEFT", "Left"},
    {"LEFT", "Left"},
    {"ARROWRIGHT", "Right"},
    {"RIGHT", "Right"},
    {"ARROWUP", "Up"},
    {"UP", "Up"},
    {"NUMLOCK", "Num_Lock"},
    {"ESCAPE", "Escape"},
    {"ESC", "Escape"},
    {"NUMPADADD", "KP_Add"},
    {"NUMPADDECIMAL", "KP_Decimal"},
    {"NUMPADDIVIDE", "KP_Divide"},
    {"NUMPADENTER", "KP_Enter"},
    {"NUMPADMULTIPLY", "KP_Multiply"},
    {"NUMPADSUBTRACT", "KP_Subtract"},
}};

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c); });
}

// The GDK name of one key token (already upper case); empty when unknown.
std::string key_name(const std::string& token) {
  // A single letter gives its lower-case GDK name: "A" gives "a".
  if (token.size() == 1 && std::isalpha(static_cast<unsigned char>(token[0])))
    return std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(token[0]))));
  if (token.size() == 1 && std::isdigit(static_cast<unsigned char>(token[0]))) return token;
  // The web's KeyboardEvent.code forms: KeyA, Digit1.
  if (token.size() == 4 && token.starts_with("KEY") && std::isalpha(static_cast<unsigned char>(token[3])))
    return key_name(token.substr(3));
  if (token.size() == 6 && token.starts_with("DIGIT")) return key_name(token.substr(5));
  if (token.size() >= 2 && token[0] == 'F' && all_digits(std::string_view(token).substr(1))) {
    // Only 1 to 24 are function keys. F12 gives "F12", F0 and F25 give empty, and F05 gives "F5"
    // because the number is parsed.
    int number = std::stoi(token.substr(1));
    // Appended, not "F" + text: GCC 12 at -O3 warns falsely (-Wrestrict) on the latter.
    if (number >= 1 && number <= 24) return std::string("F").append(std::to_string(number));
    return {};
  }
  // NUMPAD7 and NUM7 both give KP_7. Only one digit after the prefix matches, so NUMLOCK falls
  // through to the table.
  for (std::string_view prefix : {"NUMPAD", "NUM"}) {
    if (token.size() == prefix.size() + 1 && token.starts_with(prefix) &&
        std::isdigit(static_cast<unsigned char>(token.back())))
      return std::string("KP_") + token.back();
  }
  for (const auto& [name, gdk] : kNamedKeys)
    if (token == name) return std::string(gdk);
  return {};
}

}  // namespace

std::string Accelerator::gtk_text() const {
  std::string out;
  // Modifiers come out in a fixed order, whatever order they were written in.
  if (shift) out += "<Shift>";
  if (control) out += "<Control>";
  if (alt) out += "<Alt>";
  if (super) out += "<Super>";
  return out + key;
}

Result<Accelerator> parse_accelerator(std::string_view text) {
  auto invalid = [&](std::string_view why) { return fail(fill(kAcceleratorInvalid, {text, why})); };
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find('+', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    // Consecutive or trailing '+' signs make an empty part, so "Ctrl++" and "Ctrl+" are refused;
    // the plus key is spelled PLUS.
    if (part.empty()) return invalid("empty part");
    parts.push_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  Accelerator accel;
  // Keeps the key as it was written, for the error text and the last-part check, while accel.key
  // holds the GDK name.
  std::string_view key;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string token = upper(parts[i]);
    if (token == "SHIFT") {
      accel.shift = true;
    } else if (token == "CONTROL" || token == "CTRL" || token == "COMMANDORCONTROL" || token == "COMMANDORCTRL" ||
               token == "CMDORCTRL" || token == "CMDORCONTROL") {
      accel.control = true;  // Command is a macOS key; elsewhere it stands for Control
    } else if (token == "ALT" || token == "OPTION") {
      accel.alt = true;
    } else if (token == "SUPER" || token == "COMMAND" || token == "CMD" || token == "META") {
      accel.super = true;
    } else {
      if (!key.empty()) return invalid("more than one key");
      key = parts[i];
      accel.key = key_name(token);
      if (accel.key.empty()) return invalid("unknown key \"" + std::string(key) + "\"");
    }
  }
  if (key.empty()) return invalid("no key");
  // The views point into `text`, so equal data pointers mean the key is the last part: "A+Ctrl" is
  // refused, while a repeated modifier is accepted.
  if (key.data() != parts.back().data()) return invalid("the key must come last");
  return accel;
}

}  // namespace kw::shell::menu
