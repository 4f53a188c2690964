// Errors are values: every fallible operation yields its result or an error text.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "common/fill.hpp"

namespace kw {

template <typename T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace kw

// Propagates an error: `auto v = KW_TRY(expr);` (a GNU statement expression).
#define KW_TRY(expr)                                                           \
  ({                                                                           \
    auto&& kw_try_result_ = (expr);                                            \
    if (!kw_try_result_) return ::kw::fail(std::move(kw_try_result_).error()); \
    std::move(kw_try_result_).value();                                         \
  })
