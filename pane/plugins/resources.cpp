// The resource table and the core resources plugin ("resources"): close.

#include "pane/plugins/resources.hpp"

#include "pane/plugins/args.hpp"

namespace pane {

namespace {
// Makes resource_table's check-then-create a single step, so two threads cannot each create a
// table.
std::mutex table_creation;
}  // namespace

// Map, lock and counter live in a heap block so that every copy, including the one handed to
// managed state, uses the same table.
ResourceTable::ResourceTable() : shared_(std::make_shared<Shared>()) {}

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(shared_->mutex);
  ResourceId id = shared_->next++;
  shared_->items.emplace(id, std::move(resource));
  return id;
}

std::shared_ptr<Resource> ResourceTable::get(ResourceId id) const {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->items.find(id);
  return it == shared_->items.end() ? nullptr : it->second;
}

bool ResourceTable::close(ResourceId id) {
  // Declared before the lock_guard, so the resource is destroyed after the unlock; a destructor
  // that uses the table does not block on its mutex.
  std::shared_ptr<Resource> gone;  // released after the lock
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->items.find(id);
  if (it == shared_->items.end()) return false;
  gone = std::move(it->second);
  shared_->items.erase(it);
  return true;
}

size_t ResourceTable::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->items.size();
}

ResourceTable& resource_table(const AppHandle& app) {
  std::lock_guard lock(table_creation);
  if (ResourceTable* t = app.try_state<ResourceTable>()) return *t;
  // The temporary and the stored copy share one Shared block; the reference returned is the stored
  // copy, looked up again.
  app.manage(ResourceTable{});
  return app.state<ResourceTable>();
}

Result<ResourceId> resource_id_arg(const nlohmann::json& args, const char* key) {
  // A non-object argument and an absent key both give the "missing argument" error; a present null
  // goes on to safe_unsigned.
  const nlohmann::json* v = args.is_object() && args.contains(key) ? &args[key] : nullptr;
  if (!v) return Error(std::string("missing argument '") + key + "' (a resource id)");
  // Any value safe_unsigned refuses gives the type error below.
  if (auto n = args::safe_unsigned(*v)) return *n;
  return Error(std::string("argument '") + key + "' must be a resource id (a non-negative integer)");
}

namespace plugins {
namespace {

class ResourcesPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "resources"; }
  void initialize(AppHandle& app) override {
    // Creates the table when the plugin starts, so later commands find it already there.
    if (app.valid()) resource_table(app);
  }
  bool on_command(const std::string& command, Invoke& call) override {
    if (command != "close") return false;
    Result<ResourceId> id = resource_id_arg(call.args());
    if (!id) {
      call.reject(id.error().what());
      return true;
    }
    // An id that was never issued or is already closed rejects with its number; close drops only
    // the table's reference.
    if (!resource_table(call.app()).close(id.value()))
      call.reject("no resource with id " + std::to_string(id.value()));
    else
      call.resolve(nullptr);
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_resources_plugin() { return std::make_unique<ResourcesPlugin>(); }

}  // namespace plugins
}  // namespace pane
