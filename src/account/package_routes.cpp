/*
 * Checks for and installs updates of a copy that runs as a Windows package, working through the
 * PackageSystem interface. package_update_check and package_update_install pick a path by route:
 * the Store path opens a context for the window and lists updates, the App Installer path starts
 * from the current package and the address of its file. Nothing is kept between a check and an
 * install, so the install looks up its context, list or address again. Failures of the package
 * system pass through winrt_error_text, whose leading word tells network trouble from install
 * trouble.
 */
#include "account/package_routes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"
#include "common/unique_fd.h"
#include "shell/app_config.h"

namespace vt::account {
namespace {

using platform::PackageSystem;



// Pads to eight digits, so 5 becomes "00000005"; a 32-bit value needs nine bytes with its
// terminator, which buf holds.
std::string hex8(std::uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", code);
  return buf;
}

// What an element's start tag says of the version: no ` Version="` in it, one without its
// closing quote, or the value.
struct TagVersion {
  bool attribute = false;
  std::optional<std::string> value;
};

TagVersion version_in_element(std::string_view text, std::string_view element) {
  auto start = text.find(element);
  if (start == std::string_view::npos) return {};
  std::string_view tag = text.substr(start);
  auto close = tag.find('>');
  if (close != std::string_view::npos) tag = tag.substr(0, close);
  constexpr std::string_view kAttribute = " Version=\"";
  auto at = tag.find(kAttribute);
  if (at == std::string_view::npos) return {};
  std::string_view value = tag.substr(at + kAttribute.size());
  auto quote = value.find('"');
  if (quote == std::string_view::npos) return {true, std::nullopt};
  return {true, normalize_version(value.substr(0, quote))};
}

// A regular file of at most the App Installer file's cap: a FIFO or device would hang the
// check, and a huge file would only be read to be thrown away.
std::optional<std::string> read_local_file(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer. The type is
  // then tested on the open descriptor, so the file that was tested is the file that is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Tested after each piece, so at most one buffer beyond the cap is held in memory; a file of
    // exactly the cap passes.
    if (data.size() > kAppInstallerFileLimit) return std::nullopt;
  }
  return data;
}

// Signed by the Store: any failure to tell counts as not signed.
bool store_signed(const PackageSystem& packages) {
  auto current = packages.current_package();
  return current && current->signature == platform::SignatureKind::Store;
}

Result<PackageCheck> store_check(const PackageSystem& packages, std::uint64_t window) {
  // Read first because both failures below are worded by it.
  const bool signed_by_store = store_signed(packages);
  auto context = store_context_for_window(packages, window);
  if (!context) return err(not_store_error(signed_by_store, context.error()));
  auto list = packages.store_updates(*context);
  if (!list) return err(not_store_error(signed_by_store, winrt_error_text(list.failure())));
  // A list without a readable size counts as no update, the same as an empty one. With a size but
  // no readable version the answer is still an update, just without its number.
  if (!list->size || *list->size == 0) return PackageCheck{};
  if (!list->first_version) return PackageCheck{true, std::nullopt};
  return PackageCheck{true, normalize_version(platform::version_text(*list->first_version))};
}

Result<PackageCheck> app_installer_check(const PackageSystem& packages, const net::Client& client) {
  auto current = packages.current_package();
  if (!current) return err(winrt_error_text(current.failure()));
  auto result = packages.check_update_availability();
  if (!result) return err(winrt_error_text(result.failure()));
  const std::int32_t availability = result->availability;
  if (availability == 1) return PackageCheck{};
  // Here 1 has already meant no update, and 2 and 3 go on as an update; other values are errors. A
  // nonzero code picks the leading word, a missing or zero one gives "feed". Availability 4 with
  // code 0x80072EE7 reads "network: App Installer could not read the update file 0x80072EE7
  // (availability 4)".
  if (availability != 2 && availability != 3) {
    const auto& code = result->extended_error;
    std::string kind = code && *code != 0 ? std::string(winrt_error_kind(*code)) : "feed";
    std::string part = code ? " 0x" + hex8(*code) : "";
    return err(kind + ": App Installer could not read the update file" + part + " (availability " +
               std::to_string(availability) + ")");
  }
  // Windows already said an update is there; the file only tells its version.
  auto address = app_installer_uri(*current);
  // From here on a missing address or an unreadable file costs the version number but not the
  // update itself.
  if (!address) return PackageCheck{true, std::nullopt};
  auto text = read_app_installer_file(*address, client);
  if (!text) return PackageCheck{true, std::nullopt};
  return PackageCheck{true, app_installer_version(*text)};
}

// Lists the updates anew and hands that whole list to the install. An empty list is a result of
// its own, not a failure, so a caller can tell it from an install that took place.
Result<PackageInstall> store_install(const PackageSystem& packages, std::uint64_t window) {
  auto context = store_context_for_window(packages, window);
  if (!context) return err(context.error());
  auto list = packages.store_updates(*context);
  if (!list) return err(winrt_error_text(list.failure()));
  if (!list->size || *list->size == 0) return PackageInstall::NothingToInstall;
  auto state = packages.store_download_and_install(*context, *list);
  if (!state) return err(winrt_error_text(state.failure()));
  // State 3 is reported as installed and 4 as declined; other states become an error that carries
  // the number.
  if (*state == 3) return PackageInstall::Installed;
  if (*state == 4) return err("declined: the Store update was cancelled");
  return err("install: the Store update ended in state " + std::to_string(*state));
}

Result<PackageInstall> app_installer_install(const PackageSystem& packages) {
  auto current = packages.current_package();
  if (!current) return err(winrt_error_text(current.failure()));
  auto address = app_installer_uri(*current);
  if (!address) return err("feed: the package has no .appinstaller");
  // Windows may end this program while the add runs; it starts it again afterwards.
  (void)packages.register_restart("", 0);

  auto result = packages.add_by_app_installer_file(*address, platform::kForceTargetAppShutdown);
  // Access denied can arrive in two ways, as the extended error of a call that went through or as
  // the failure of the call itself. Either one leads to the request form of the same add.
  const bool denied = result ? result->extended_error == kAccessDenied : result.failure().code == kAccessDenied;
  // The second answer replaces the first, so the tests below judge whichever call ran last.
  if (denied) result = packages.request_add_by_app_installer_file(*address, platform::kForceTargetAppShutdown);
  if (!result) return err(winrt_error_text(result.failure()));
  const auto& code = result->extended_error;
  // A missing extended error counts as success, just like zero.
  if (!code || *code == 0) return PackageInstall::Installed;
  return err(std::string(winrt_error_kind(*code)) + ": 0x" + hex8(*code) + " " + result->error_text.value_or(""));
}

}  // namespace

std::string normalize_version(std::string_view version) {
  if (version.ends_with(".0")) {
    std::string_view shorter = version.substr(0, version.size() - 2);
    if (std::count(shorter.begin(), shorter.end(), '.') == 2) return std::string(shorter);
  }
  return std::string(version);
}

std::string_view winrt_error_kind(std::uint32_t code) {
  // The mask ignores the low 16 bits, so a code such as 0x80190194 counts as network whatever its
  // lower half holds.
  const bool network = (code >= 0x80072EE0u && code <= 0x80072F8Fu) || (code & 0xFFFF0000u) == 0x80190000u ||
                       (code >= 0x800704CFu && code <= 0x800704D1u) || code == 0x80070043u || code == 0x80070035u;
  return network ? "network" : "install";
}

std::string winrt_error_text(std::uint32_t code, std::string_view message) {
  return std::string(winrt_error_kind(code)) + ": 0x" + hex8(code) + " " + std::string(message);
}

std::string winrt_error_text(const platform::PackageFailure& failure) {
  return winrt_error_text(failure.code, failure.message);
}

// For a copy the Store did not sign, the leading kind is replaced: "network: 0x80072EE7 no route"
// becomes "not_store: the Microsoft Store does not know this copy (0x80072EE7 no route)". Trimming
// removes the space that an empty message leaves after the code.
std::string not_store_error(bool signed_by_store, std::string_view text) {
  if (signed_by_store) return std::string(text);
  auto colon = text.find(": ");
  std::string_view message = colon == std::string_view::npos ? text : text.substr(colon + 2);
  return "not_store: the Microsoft Store does not know this copy (" + std::string(text::trim_ascii_space(message)) + ")";
}

std::optional<std::string> package_version(const PackageSystem& packages) {
  if (!packages.packaged()) return std::nullopt;
  auto current = packages.current_package();
  if (!current || !current->version) return std::nullopt;
  // The fourth part stays here, while a PackageCheck holds a normalized version; normalize this
  // text before comparing the two.
  return platform::version_text(*current->version);
}

std::optional<std::string> app_installer_uri(const platform::PackageInfo& package) {
  // An empty address is treated as none, so callers need a single test.
  if (!package.app_installer_uri || package.app_installer_uri->empty()) return std::nullopt;
  return package.app_installer_uri;
}

Result<platform::StoreContext> store_context_for_window(const PackageSystem& packages, std::uint64_t window) {
  auto context = packages.store_context(window);
  if (!context) return err(winrt_error_text(context.failure()));
  return *context;
}

std::optional<std::string> app_installer_version(std::string_view text) {
  // A package version without its closing quote ends the search: the bundle is asked only
  // when the package's tag names no version at all.
  TagVersion package = version_in_element(text, "<MainPackage");
  if (package.attribute) return package.value;
  return version_in_element(text, "<MainBundle").value;
}

net::ClientOptions app_installer_client_options() {
  net::ClientOptions o;
  o.user_agent = "Veltrane-desktop/" + std::string(config::kVersion);
  o.timeout = std::chrono::seconds(60);
  o.max_body = kAppInstallerFileLimit;
  o.schemes = net::Schemes::HttpOrHttps;
  o.max_redirects = 5;
  return o;
}

std::optional<std::string> read_app_installer_file(std::string_view address, const net::Client& client) {
  if (address.starts_with("http://") || address.starts_with("https://")) {
    net::Request request;
    request.url = std::string(address);
    auto response = client.send(request);
    // An error page is not the file.
    if (!response || response->status < 200 || response->status > 299) return std::nullopt;
    return text::lossy_utf8(response->body);
  }
  constexpr std::string_view kFile = "file:///";
  if (address.starts_with(kFile)) return read_local_file("/" + std::string(address.substr(kFile.size())));
  return read_local_file(std::string(address));
}

Result<PackageCheck> package_update_check(const PackageSystem& packages, UpdateRoute route, std::uint64_t window,
                                          const net::Client& client) {
  // The window matters to the Store route and the client to the App Installer route. Sideloaded
  // and None have no source to ask and share the error below.
  switch (route) {
    case UpdateRoute::Store: return store_check(packages, window);
    case UpdateRoute::AppInstaller: return app_installer_check(packages, client);
    case UpdateRoute::Sideloaded:
    case UpdateRoute::None: break;
  }
  return err("not_store: this package was not installed from the Microsoft Store or from an .appinstaller file");
}

Result<PackageInstall> package_update_install(const PackageSystem& packages, UpdateRoute route,
                                              std::uint64_t window) {
  switch (route) {
    case UpdateRoute::Store: return store_install(packages, window);
    case UpdateRoute::AppInstaller: return app_installer_install(packages);
    case UpdateRoute::Sideloaded:
    case UpdateRoute::None: break;
  }
  return err("not_store: this package has no update source");
}

}  // namespace vt::account
