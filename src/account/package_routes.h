#pragma once
// How a copy installed as a package updates: it asks the Store or the App Installer file it came
// from, through the package system. Both operations block their thread for the whole call,
// including the person's time in the system's own windows. Every failure is a text of the
// form "code: message"; nothing throws.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "net/http_client.h"
#include "platform/package_system.h"

namespace vt::account {

// How a package updates; None when the copy is not a package.
enum class UpdateRoute { Store, AppInstaller, Sideloaded, None };

// The answer of a check that went through.
struct PackageCheck {
  bool update = false;
  std::optional<std::string> version;  // of an update, when known (already normalized)
  bool operator==(const PackageCheck&) const = default;
};

inline constexpr std::uint32_t kAccessDenied = 0x80070005u;
// The most an App Installer file may hold.
inline constexpr std::size_t kAppInstallerFileLimit = 10'485'760;

// Drops a fourth part "0": "1.2.3.0" -> "1.2.3"; other texts unchanged.
std::string normalize_version(std::string_view version);

// "network" for the failure codes of the network and of HTTP, "install" for the rest.
std::string_view winrt_error_kind(std::uint32_t code);
// "<kind>: 0x<code, 8 upper-case hex digits> <message>".
std::string winrt_error_text(std::uint32_t code, std::string_view message);
std::string winrt_error_text(const platform::PackageFailure& failure);
// A Store failure of a copy the Store did not sign: the Store does not know it.
std::string not_store_error(bool store_signed, std::string_view text);

// The running package's version as "a.b.c.d"; none when not a package or unreadable.
std::optional<std::string> package_version(const platform::PackageSystem& packages);
// The package's App Installer file address; none when it has none.
std::optional<std::string> app_installer_uri(const platform::PackageInfo& package);
// The Store context tied to the window handle (0: none); a failure as winrt_error_text.
Result<platform::StoreContext> store_context_for_window(const platform::PackageSystem& packages,
                                                        std::uint64_t window);

// The update's version that an App Installer file names (MainPackage first, then MainBundle),
// normalized; none when neither gives one.
std::optional<std::string> app_installer_version(std::string_view file_text);
// The client the App Installer file is fetched with: http or https, no token, the file's size
// cap, a minute, up to 5 redirects.
net::ClientOptions app_installer_client_options();
// The App Installer file's text: an http(s) address is fetched, "file:///" and anything else
// read from this computer. None on any failure.
std::optional<std::string> read_app_installer_file(std::string_view address, const net::Client& client);

Result<PackageCheck> package_update_check(const platform::PackageSystem& packages, UpdateRoute route,
                                          std::uint64_t window, const net::Client& client);
// What an install that did not fail did: the Store may find nothing left to install by the
// time it is asked, and that is no install.
enum class PackageInstall { Installed, NothingToInstall };
Result<PackageInstall> package_update_install(const platform::PackageSystem& packages, UpdateRoute route,
                                              std::uint64_t window);

}  // namespace vt::account
