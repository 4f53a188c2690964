// The server port rule of start-up: KESTRELWAY_AI_PORT read as an unsigned
// 16-bit decimal number, 8000 whenever it is unset or does not parse.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/app.hpp"

namespace kw::app {
namespace {

// The variable's text, with nullopt meaning unset, and the port parse_server_port must give for
// it.
struct PortCase {
  std::optional<std::string> text;
  std::uint16_t port;
};

void PrintTo(const PortCase& c, std::ostream* out) {
  *out << (c.text ? "\"" + *c.text + "\"" : std::string("unset")) << " gives " << c.port;
}

class PortRule : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortRule, GivesThePortOfTheTable) {
  const PortCase& c = GetParam();
  // A view of the case's text, or nullopt, so the unset and empty cases stay distinct.
  auto value = c.text ? std::optional<std::string_view>(*c.text) : std::nullopt;
  EXPECT_EQ(parse_server_port(value), c.port) << "text: " << c.text.value_or("(unset)");
}

// Only ASCII decimal digits with at most one leading plus give a port, and leading zeros are kept
// ("0080" gives 80). Spaces, any minus, trailing bytes, non-ASCII digits and any value over 65535,
// including one too long for 64 bits, give 8000.
INSTANTIATE_TEST_SUITE_P(Cases, PortRule,
                         ::testing::Values(PortCase{std::nullopt, 8000}, PortCase{"", 8000}, PortCase{"+", 8000},
                                           PortCase{"-", 8000}, PortCase{"-1", 8000}, PortCase{" 8080", 8000},
                                           PortCase{"8080 ", 8000}, PortCase{"80a", 8000}, PortCase{"65536", 8000},
                                           PortCase{"99999", 8000}, PortCase{"++8080", 8000},
                                           PortCase{"99999999999999999999999", 8000}, PortCase{"8080\xff", 8000},
                                           PortCase{"\xd9\xa8\xd9\xa0", 8000},  // Arabic-Indic digits
                                           PortCase{"8080", 8080}, PortCase{"+8080", 8080}, PortCase{"0080", 80},
                                           PortCase{"65535", 65535}, PortCase{"0", 0}, PortCase{"+0", 0}));

}  // namespace
}  // namespace kw::app
