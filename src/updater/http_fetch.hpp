// Fetching the release manifest and packages: HTTPS (plain HTTP only on the
// loopback interface), time-outs, a size limit and a bounded number of redirects.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kw::updater {

// Error texts of fetching.
inline constexpr const char* kInvalidUrlText = "Invalid URL \"{}\"";
inline constexpr const char* kInsecureUrlText = "Refusing {}: plain HTTP is only allowed on the loopback interface";
inline constexpr const char* kFetchFailedText = "Could not fetch {}: {}";
inline constexpr const char* kHttpStatusText = "Could not fetch {}: HTTP status {}";
inline constexpr const char* kTooLargeText = "Could not fetch {}: the response is larger than {} bytes";
inline constexpr const char* kTooSlowText = "Could not fetch {}: no complete answer within {} seconds";
inline constexpr const char* kTooManyRedirectsText = "Could not fetch {}: too many redirects";

inline constexpr int kMaxRedirects = 5;

struct Url {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  int port = 0;
  std::string target;  // path and query, beginning with "/"
  std::string text;

  bool loopback() const;
  std::string origin() const;  // scheme://host:port, as the HTTP client takes it
};

Result<Url> parse_url(std::string_view text);
// A URL the updater may use: HTTPS, or HTTP to a loopback host.
Result<Url> parse_update_url(std::string_view text);

struct FetchLimits {
  std::size_t max_bytes;
  std::chrono::seconds connect_timeout;
  std::chrono::seconds read_timeout;  // per read
  std::chrono::seconds total_time;    // the whole answer
};

// Certificates trusted for HTTPS: the system's, or one CA file (tests' own).
struct TlsTrust {
  std::string ca_file;
};

// Receives the body of a 200 answer piece by piece; false stops the transfer.
using BodySink = std::function<bool(const char* data, std::size_t size)>;

Status fetch(std::string_view url, const FetchLimits& limits, const TlsTrust& trust, const BodySink& sink);

}  // namespace kw::updater
