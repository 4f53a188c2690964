// How the running program was installed: "deb" when the Debian package
// `package` lists the executable among its files, else none.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kw::shell {

inline constexpr const char* kDpkgInfoDir = "/var/lib/dpkg/info";

std::optional<std::string> bundle_type(const std::filesystem::path& executable, const std::string& package,
                                       const std::filesystem::path& dpkg_info = kDpkgInfoDir);

}  // namespace kw::shell
