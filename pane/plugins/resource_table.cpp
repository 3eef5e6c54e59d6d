/*
 * Implements a mutex-guarded map from numeric id to resource, and the one instance each
 * application keeps. Every table method holds the lock for its whole body, and ids come from a
 * counter that is only incremented. resource_table keeps the table in the app's managed state
 * behind a shared_ptr and creates it on the first call. rid_from_json turns a page's JSON into an
 * id, accepting only positive integers that fit in 32 bits.
 */
#include "pane/plugins/resource_table.hpp"

namespace pane::plugins {

namespace {
// Managed state holds the table behind a pointer: the table itself is not movable.
struct SharedTable {
  std::shared_ptr<ResourceTable> table;
};
}  // namespace

ResourceTable::Rid ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  Rid rid = next_++;
  entries_.emplace(rid, std::move(resource));
  return rid;
}

std::shared_ptr<Resource> ResourceTable::get(Rid rid) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  return it == entries_.end() ? nullptr : it->second;
}

std::optional<ResourceTable::Rid> ResourceTable::find(const Resource* resource) const {
  std::lock_guard lock(mutex_);
  // A linear scan over all entries, comparing raw pointers.
  for (const auto& [rid, r] : entries_)
    if (r.get() == resource) return rid;
  return std::nullopt;
}

bool ResourceTable::close(Rid rid) {
  // Declared before the lock_guard, so it is destroyed after the unlock; a resource's destructor
  // that calls back into the table does not block on the same mutex.
  std::shared_ptr<Resource> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return false;
  dropped = std::move(it->second);
  entries_.erase(it);
  return true;
}

size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

ResourceTable& resource_table(const AppHandle& app) {
  // The look-up-then-create pair takes no lock, which is why the header asks for the first call on
  // the main thread.
  if (auto* shared = app.try_state<SharedTable>()) return *shared->table;
  app.manage(SharedTable{std::make_shared<ResourceTable>()});
  return *app.state<SharedTable>().table;
}

std::optional<ResourceTable::Rid> rid_from_json(const nlohmann::json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // Non-negative integers are checked as unsigned and negative ones as signed: 5 passes, 0 and -3
  // are rejected, and 4294967296 is over UINT32_MAX.
  if (value.is_number_unsigned()) {
    auto v = value.get<uint64_t>();
    if (v == 0 || v > UINT32_MAX) return std::nullopt;
    return static_cast<ResourceTable::Rid>(v);
  }
  auto v = value.get<int64_t>();
  if (v <= 0 || v > UINT32_MAX) return std::nullopt;
  return static_cast<ResourceTable::Rid>(v);
}

}  // namespace pane::plugins
