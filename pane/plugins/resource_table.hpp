#pragma once
// A thread-safe table of native objects that pages hold by numeric id (menus, tray icons, ...).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "pane/app.hpp"

namespace pane::plugins {

class Resource {
 public:
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  using Rid = uint32_t;

  // Stores `resource` under a new id (ids start at 1 and are never reused).
  Rid add(std::shared_ptr<Resource> resource);
  std::shared_ptr<Resource> get(Rid rid) const;
  template <class T>
  std::shared_ptr<T> get_as(Rid rid) const {
    return std::dynamic_pointer_cast<T>(get(rid));
  }
  // The id of a stored resource; nullopt when it is not in the table.
  std::optional<Rid> find(const Resource* resource) const;
  // Drops the table's reference; false when there was none.
  bool close(Rid rid);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  Rid next_ = 1;
  std::unordered_map<Rid, std::shared_ptr<Resource>> entries_;
};

// The application's table, created on first use. Call it first on the main thread (from a
// plugin's initialize); later calls may come from any thread.
ResourceTable& resource_table(const AppHandle& app);

// A resource id from page arguments: a positive integer that fits the table's ids.
std::optional<ResourceTable::Rid> rid_from_json(const nlohmann::json& value);

}  // namespace pane::plugins
