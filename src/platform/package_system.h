#pragma once
// What the operating system says about an installed app package: whether this process runs
// from one, and how that package was signed and installed. Debian packages and plain copies
// have no such identity, so the system form here always answers "no package"; the scripted
// form stands in for a packaged copy.
#include <optional>
#include <string>
#include <utility>

namespace vt::platform {

enum class SignatureKind { Store, Other };

struct PackageInfo {
  std::optional<SignatureKind> signature;        // none when it cannot be read
  std::optional<std::string> app_installer_uri;  // the App Installer file's address, if any
  std::optional<std::string> version;            // the package's version text
};

class PackageSystem {
 public:
  virtual ~PackageSystem() = default;
  // The process runs with a package identity.
  virtual bool packaged() const = 0;
  // The running package; none when it cannot be had.
  virtual std::optional<PackageInfo> current_package() const = 0;
};

// This computer's answer: never packaged.
class SystemPackages final : public PackageSystem {
 public:
  bool packaged() const override { return false; }
  std::optional<PackageInfo> current_package() const override { return std::nullopt; }
};

// Answers what it was given.
class ScriptedPackages final : public PackageSystem {
 public:
  ScriptedPackages(bool is_packaged, std::optional<PackageInfo> current)
      : packaged_(is_packaged), current_(std::move(current)) {}
  bool packaged() const override { return packaged_; }
  std::optional<PackageInfo> current_package() const override { return current_; }

 private:
  bool packaged_;
  std::optional<PackageInfo> current_;
};

// The process-wide system form.
const PackageSystem& system_packages();

}  // namespace vt::platform
