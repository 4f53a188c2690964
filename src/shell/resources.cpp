/*
 * Keeps the id-to-entry map under one mutex. add numbers each new entry; find checks that the id
 * exists and then that the owner matches, and get narrows the result to the requested kind. close
 * and drop_owner move resources out while locked and release them after unlocking.
 */
#include "shell/resources.hpp"

#include <vector>

namespace kw::shell {

namespace {

std::string with_id(const char* templ, ResourceId rid) { return fill(templ, std::to_string(rid)); }

}  // namespace

ResourceId ResourceTable::add(std::string_view owner, std::shared_ptr<PageResource> resource) {
  std::lock_guard lock(mutex_);
  // last_ starts at 0, so the first id is 1.
  ResourceId rid = ++last_;  // never reused, so a stale id cannot reach a newer resource
  entries_.emplace(rid, Entry{std::string(owner), std::move(resource)});
  return rid;
}

Result<std::shared_ptr<PageResource>> ResourceTable::find(std::string_view owner, ResourceId rid) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  // Existence is checked before ownership, so a closed id gives "not found" even to the page that
  // had it.
  if (it == entries_.end()) return fail(with_id(kResourceNotFound, rid));
  if (it->second.owner != owner) return fail(with_id(kResourceOfAnotherPage, rid));
  return it->second.resource;
}

// For example, id 7 asked for as an image gives "resource id 7 is not a image".
std::string ResourceTable::wrong_kind(ResourceId rid, std::string_view kind) {
  return fill(kResourceWrongKind, {std::to_string(rid), kind});
}

Status ResourceTable::close(std::string_view owner, ResourceId rid) {
  std::shared_ptr<PageResource> freed;  // released outside the lock: a destructor may call back
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end()) return fail(with_id(kResourceNotFound, rid));
    if (it->second.owner != owner) return fail(with_id(kResourceOfAnotherPage, rid));
    freed = std::move(it->second.resource);
    entries_.erase(it);
  }
  return {};
}

std::size_t ResourceTable::drop_owner(std::string_view owner) {
  std::vector<std::shared_ptr<PageResource>> freed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.owner == owner) {
        freed.push_back(std::move(it->second.resource));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::size_t count = freed.size();
  freed.clear();  // the resources go before the observers tidy up after them
  // Observers run outside the lock, in the order registered, even when the owner had no resources
  // (count 0).
  for (const auto& observer : drop_observers_) observer(std::string(owner));
  return count;
}

void ResourceTable::on_drop_owner(std::function<void(const std::string& owner)> observer) {
  drop_observers_.push_back(std::move(observer));
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace kw::shell
