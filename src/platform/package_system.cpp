/*
 * Gives the system form its one fixed failure and implements the scripted form, whose calls first
 * record their name and arguments through note and then return the answer stored in script. The
 * record is guarded by a mutex but script is not, so a test sets the script before other threads
 * make calls.
 */
#include "platform/package_system.h"

namespace vt::platform {

std::string version_text(const PackageVersion& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) + "." +
         std::to_string(v.revision);
}

PackageFailure SystemPackages::no_package() {
  // The system's own code for a process without a package identity, as a failure code.
  return PackageFailure{0x80073D54u, "The process has no package identity."};
}

ScriptedPackages::ScriptedPackages(bool is_packaged, std::optional<PackageInfo> current) {
  script.packaged = is_packaged;
  if (current) script.current = std::move(*current);
  else script.current = SystemPackages::no_package();
}

// Const because the interface's calls are const; the mutex and the list are mutable for this.
void ScriptedPackages::note(std::string call) const {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
}

std::vector<std::string> ScriptedPackages::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Unlike the other answers, this one leaves no entry in calls().
bool ScriptedPackages::packaged() const { return script.packaged; }

PackageAnswer<PackageInfo> ScriptedPackages::current_package() const {
  note("current_package");
  return script.current;
}

PackageAnswer<StoreContext> ScriptedPackages::store_context(std::uint64_t window) const {
  note("store_context " + std::to_string(window));
  return script.context;
}

PackageAnswer<StoreUpdateList> ScriptedPackages::store_updates(const StoreContext& context) const {
  note("store_updates " + std::to_string(context.id));
  return script.updates;
}

PackageAnswer<std::int32_t> ScriptedPackages::store_download_and_install(const StoreContext& context,
                                                                         const StoreUpdateList& list) const {
  // With the default script's context 1 and list 2 this records "store_download_and_install 1 2".
  // A scripted failure is recorded just like a success.
  note("store_download_and_install " + std::to_string(context.id) + " " + std::to_string(list.id));
  return script.install_state;
}

PackageAnswer<AvailabilityResult> ScriptedPackages::check_update_availability() const {
  note("check_update_availability");
  return script.availability;
}

PackageAnswer<DeploymentResult> ScriptedPackages::add_by_app_installer_file(const std::string& uri,
                                                                            std::uint32_t options) const {
  note("add_by_app_installer_file " + uri + " " + std::to_string(options));
  return script.add;
}

PackageAnswer<DeploymentResult> ScriptedPackages::request_add_by_app_installer_file(const std::string& uri,
                                                                                    std::uint32_t options) const {
  note("request_add_by_app_installer_file " + uri + " " + std::to_string(options));
  return script.request_add;
}

PackageAnswer<Done> ScriptedPackages::register_restart(const std::string& command_line, std::uint32_t flags) const {
  // The quotes keep an empty command line, or one with blanks, distinct from the flags after it.
  note("register_restart \"" + command_line + "\" " + std::to_string(flags));
  return script.restart;
}

const PackageSystem& system_packages() {
  static const SystemPackages instance;
  return instance;
}

}  // namespace vt::platform
