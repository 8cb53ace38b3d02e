#pragma once
// What the operating system says about an installed app package and what it does for one:
// whether this process runs from a package, how that package was signed and installed, and the
// Store's and App Installer's update calls. Debian packages and plain copies have no such
// identity, so the system form here answers "no package" to everything; the scripted form
// stands in for a packaged copy and records every call.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vt::platform {

// A failed call: the system's failure code and its message for it.
struct PackageFailure {
  std::uint32_t code = 0;
  std::string message;
  bool operator==(const PackageFailure&) const = default;
};

// The value a call gave, or its failure.
template <class T>
class PackageAnswer {
 public:
  PackageAnswer(T value) : v_(std::in_place_index<0>, std::move(value)) {}              // NOLINT
  PackageAnswer(PackageFailure failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const { return std::get<0>(v_); }
  const T& operator*() const { return value(); }
  const T* operator->() const { return &value(); }
  const PackageFailure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, PackageFailure> v_;
};

// A call that answers nothing but may fail.
using Done = std::monostate;

enum class SignatureKind { Store, Other };

struct PackageVersion {
  std::uint16_t major = 0, minor = 0, build = 0, revision = 0;
  bool operator==(const PackageVersion&) const = default;
};
// "major.minor.build.revision", in decimal.
std::string version_text(const PackageVersion& version);

// The running package; each part is none when it cannot be read.
struct PackageInfo {
  std::optional<SignatureKind> signature;
  std::optional<std::string> app_installer_uri;  // the App Installer file's address, if any
  std::optional<PackageVersion> version;
};

// The Store's context for the current user, as the system handed it out.
struct StoreContext {
  std::uint64_t id = 0;
};

// The Store's list of updates for this app; each read of it can fail on its own.
struct StoreUpdateList {
  std::uint64_t id = 0;
  std::optional<std::uint32_t> size;           // none: the size could not be read
  std::optional<PackageVersion> first_version;  // none: a read of the first entry failed
};

// An App Installer availability check.
struct AvailabilityResult {
  std::int32_t availability = 0;
  std::optional<std::uint32_t> extended_error;  // none: it could not be read
};

// The end of an App Installer add.
struct DeploymentResult {
  std::optional<std::uint32_t> extended_error;  // none: it could not be read
  std::optional<std::string> error_text;        // none: it could not be read
};

// The add option that shuts the running program down for the update.
inline constexpr std::uint32_t kForceTargetAppShutdown = 64;

class PackageSystem {
 public:
  virtual ~PackageSystem() = default;
  // The process runs with a package identity.
  virtual bool packaged() const = 0;
  // The running package.
  virtual PackageAnswer<PackageInfo> current_package() const = 0;
  // The Store's context, first tied to the window handle when it is not 0.
  virtual PackageAnswer<StoreContext> store_context(std::uint64_t window) const = 0;
  virtual PackageAnswer<StoreUpdateList> store_updates(const StoreContext& context) const = 0;
  // Downloads and installs the whole list (the Store shows its own windows); answers the
  // overall state.
  virtual PackageAnswer<std::int32_t> store_download_and_install(const StoreContext& context,
                                                                 const StoreUpdateList& list) const = 0;
  // Asks the running package's App Installer file whether an update is there.
  virtual PackageAnswer<AvailabilityResult> check_update_availability() const = 0;
  virtual PackageAnswer<DeploymentResult> add_by_app_installer_file(const std::string& uri,
                                                                    std::uint32_t options) const = 0;
  // The same through the form that asks the person first.
  virtual PackageAnswer<DeploymentResult> request_add_by_app_installer_file(const std::string& uri,
                                                                            std::uint32_t options) const = 0;
  // Registers the program to be started again after the system ends it for an update.
  virtual PackageAnswer<Done> register_restart(const std::string& command_line, std::uint32_t flags) const = 0;
};

// This computer's answer: never packaged, every call fails for want of a package.
class SystemPackages final : public PackageSystem {
 public:
  bool packaged() const override { return false; }
  PackageAnswer<PackageInfo> current_package() const override { return no_package(); }
  PackageAnswer<StoreContext> store_context(std::uint64_t) const override { return no_package(); }
  PackageAnswer<StoreUpdateList> store_updates(const StoreContext&) const override { return no_package(); }
  PackageAnswer<std::int32_t> store_download_and_install(const StoreContext&, const StoreUpdateList&) const override {
    return no_package();
  }
  PackageAnswer<AvailabilityResult> check_update_availability() const override { return no_package(); }
  PackageAnswer<DeploymentResult> add_by_app_installer_file(const std::string&, std::uint32_t) const override {
    return no_package();
  }
  PackageAnswer<DeploymentResult> request_add_by_app_installer_file(const std::string&,
                                                                    std::uint32_t) const override {
    return no_package();
  }
  PackageAnswer<Done> register_restart(const std::string&, std::uint32_t) const override { return no_package(); }

  // The failure of every call here.
  static PackageFailure no_package();
};

// Answers what the test scripted and records each call with its arguments.
class ScriptedPackages final : public PackageSystem {
 public:
  struct Script {
    bool packaged = true;
    PackageAnswer<PackageInfo> current = PackageInfo{};
    PackageAnswer<StoreContext> context = StoreContext{1};
    PackageAnswer<StoreUpdateList> updates = StoreUpdateList{2, 0, std::nullopt};
    PackageAnswer<std::int32_t> install_state = 3;
    PackageAnswer<AvailabilityResult> availability = AvailabilityResult{1, 0};
    PackageAnswer<DeploymentResult> add = DeploymentResult{0, ""};
    PackageAnswer<DeploymentResult> request_add = DeploymentResult{0, ""};
    PackageAnswer<Done> restart = Done{};
  };

  ScriptedPackages() = default;
  explicit ScriptedPackages(Script given) : script(std::move(given)) {}
  // A package that is there or not; none fails the current-package call.
  ScriptedPackages(bool is_packaged, std::optional<PackageInfo> current);

  bool packaged() const override;
  PackageAnswer<PackageInfo> current_package() const override;
  PackageAnswer<StoreContext> store_context(std::uint64_t window) const override;
  PackageAnswer<StoreUpdateList> store_updates(const StoreContext& context) const override;
  PackageAnswer<std::int32_t> store_download_and_install(const StoreContext& context,
                                                         const StoreUpdateList& list) const override;
  PackageAnswer<AvailabilityResult> check_update_availability() const override;
  PackageAnswer<DeploymentResult> add_by_app_installer_file(const std::string& uri,
                                                            std::uint32_t options) const override;
  PackageAnswer<DeploymentResult> request_add_by_app_installer_file(const std::string& uri,
                                                                    std::uint32_t options) const override;
  PackageAnswer<Done> register_restart(const std::string& command_line, std::uint32_t flags) const override;

  // Each call so far: its name and its arguments, blank-separated ("store_context 7").
  std::vector<std::string> calls() const;

  Script script;  // set before the calls

 private:
  void note(std::string call) const;
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
};

// The process-wide system form.
const PackageSystem& system_packages();

}  // namespace vt::platform
