#pragma once
// The application's resource table: native objects (images, ...) that pages hold by id.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pane/app.hpp"
#include "pane/result.hpp"

namespace pane {

class Resource {
 public:
  virtual ~Resource() = default;
  virtual std::string_view kind() const = 0;  // "image", ...
};

using ResourceId = uint64_t;

// Thread-safe. Ids start at 1 and are never reused; a closed resource lives on while a holder
// of its shared_ptr still uses it. Copies share one table.
class ResourceTable {
 public:
  ResourceTable();

  ResourceId add(std::shared_ptr<Resource> resource);
  std::shared_ptr<Resource> get(ResourceId id) const;
  // The resource when it is a T; otherwise an error naming the id and what it is.
  template <class T>
  Result<std::shared_ptr<T>> get_as(ResourceId id, std::string_view kind) const {
    std::shared_ptr<Resource> r = get(id);
    if (!r) return Error("no resource with id " + std::to_string(id));
    auto typed = std::dynamic_pointer_cast<T>(r);
    if (!typed)
      return Error("resource " + std::to_string(id) + " is a " + std::string(r->kind()) + ", not a " +
                   std::string(kind));
    return typed;
  }
  // False when no resource has the id.
  bool close(ResourceId id);
  size_t size() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::map<ResourceId, std::shared_ptr<Resource>> items;
    ResourceId next = 1;
  };
  std::shared_ptr<Shared> shared_;
};

// The application's table, created on first use (managed state).
ResourceTable& resource_table(const AppHandle& app);

// A resource id from a page's argument: a non-negative safe integer.
Result<ResourceId> resource_id_arg(const nlohmann::json& args, const char* key = "rid");

namespace plugins {
std::unique_ptr<Plugin> make_resources_plugin();
}

}  // namespace pane
