// The resources the shell holds for its pages (images, menus, tray icons):
// each has a number the page refers to it by and belongs to the page that
// made it. A page reaches only its own; they are freed when the page closes
// one, when it reloads and when its window closes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace kw::shell {

using ResourceId = std::uint32_t;

// Base of every page resource. Each kind names itself for error texts:
//   struct Image : PageResource { static constexpr std::string_view kKind = "image"; ... };
struct PageResource {
  virtual ~PageResource() = default;
};

// Error texts of the resource table.
inline constexpr const char* kResourceNotFound = "resource id {} not found";
inline constexpr const char* kResourceOfAnotherPage = "resource id {} belongs to another page";
inline constexpr const char* kResourceWrongKind = "resource id {} is not a {}";

// Thread-safe. An owner is the label of the window whose page made the resource.
class ResourceTable {
 public:
  ResourceId add(std::string_view owner, std::shared_ptr<PageResource> resource);

  template <typename T>
  Result<std::shared_ptr<T>> get(std::string_view owner, ResourceId rid) const {
    auto found = KW_TRY(find(owner, rid));
    auto typed = std::dynamic_pointer_cast<T>(found);
    if (!typed) return fail(wrong_kind(rid, T::kKind));
    return typed;
  }

  // Frees one resource of `owner`.
  Status close(std::string_view owner, ResourceId rid);
  // Frees every resource of `owner` (its page reloaded or its window closed); answers how many.
  std::size_t drop_owner(std::string_view owner);
  // Runs `observer` after each drop_owner, for groups that keep state per page beside the table.
  void on_drop_owner(std::function<void(const std::string& owner)> observer);
  std::size_t size() const;

 private:
  struct Entry {
    std::string owner;
    std::shared_ptr<PageResource> resource;
  };
  Result<std::shared_ptr<PageResource>> find(std::string_view owner, ResourceId rid) const;
  static std::string wrong_kind(ResourceId rid, std::string_view kind);

  mutable std::mutex mutex_;
  std::vector<std::function<void(const std::string&)>> drop_observers_;
  std::map<ResourceId, Entry> entries_;
  ResourceId last_ = 0;
};

}  // namespace kw::shell
