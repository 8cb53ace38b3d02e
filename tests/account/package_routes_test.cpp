// The Store and App Installer routes over the scripted package system; the App Installer file
// from the website double, over a refused connection and from a scratch folder.
#include "account/package_routes.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <variant>

#include "support/scratch_dir.h"
#include "support/website_double.h"

namespace vt::account {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::AvailabilityResult;
using platform::DeploymentResult;
using platform::PackageFailure;
using platform::PackageInfo;
using platform::PackageVersion;
using platform::ScriptedPackages;
using platform::SignatureKind;
using platform::StoreUpdateList;
using vt::testing::ScratchDir;
using vt::testing::TestCa;
using vt::testing::WebsiteDouble;

// Only the check answers with this sentence. The install on the same route refuses with its own
// shorter wording.
constexpr const char* kSideloadedCheck =
    "not_store: this package was not installed from the Microsoft Store or from an .appinstaller file";
// These two failures stand for the two kinds: 0x80072EE7 lies inside a network range and comes out
// as "network: ...", while 0x80070005 lies outside them all and comes out as "install: ...". The
// second is also the code that sends an App Installer install on to its request form.
const PackageFailure kUnresolved{0x80072EE7u, "The server name or address could not be resolved"};
const PackageFailure kDenied{0x80070005u, "Access is denied."};

// The version goes in as given, so a caller can also use the length of the result to pad a file to
// an exact size. The XML declaration carries a version of its own ahead of MainPackage, and that
// one must not be taken for the package's.
std::string file_with(std::string_view version) {
  return R"(<?xml version="1.0"?><AppInstaller Uri="x"><MainPackage Name="Veltrane" Version=")" +
         std::string(version) + R"(" Publisher="CN=x"/></AppInstaller>)";
}

// Without a uri the package has no .appinstaller address. An empty string is a separate input that
// has to end up the same way.
PackageInfo package(std::optional<SignatureKind> signature, std::optional<std::string> uri = std::nullopt) {
  return PackageInfo{signature, std::move(uri), PackageVersion{1, 2, 3, 0}};
}

// Built from the real option function, so the size, redirect and scheme limits met in these tests
// are the ones the routes run with.
net::Client client() { return net::Client(app_installer_client_options()); }

// What a check or an install answered, as one comparable text.
std::string said(const Result<PackageCheck>& r) {
  // The leading word keeps a failure from ever comparing equal to a success, and an update whose
  // version is unknown gets its own text instead of an empty one.
  if (!r) return "error " + r.error();
  if (!r->update) return "no update";
  return r->version ? "update " + *r->version : "update without version";
}
std::string said(const Result<PackageInstall>& r) {
  if (!r) return "error " + r.error();
  // Every value other than Installed reads as "nothing to install".
  return *r == PackageInstall::Installed ? "ok" : "nothing to install";
}

// ----- wording of failures --------------------------------------------------------------------

TEST(PackageErrorWords, KindAtTheEdgesOfEachRange) {
  // Each range is probed at both ends and one step outside: 0x80072EE0 to 0x80072F8F, 0x80190000
  // to 0x8019FFFF, and 0x800704CF to 0x800704D1. 0x80070043 and 0x80070035 count singly, so
  // 0x80070044 is already "install", as is 0.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0x80072EDFu, "install"}, {0x80072EE0u, "network"}, {0x80072F8Fu, "network"}, {0x80072F90u, "install"},
      {0x8018FFFFu, "install"}, {0x80190000u, "network"}, {0x80190194u, "network"}, {0x8019FFFFu, "network"},
      {0x801A0000u, "install"}, {0x800704CEu, "install"}, {0x800704CFu, "network"}, {0x800704D0u, "network"},
      {0x800704D1u, "network"}, {0x800704D2u, "install"}, {0x80070043u, "network"}, {0x80070035u, "network"},
      {0x80070044u, "install"}, {0x80070005u, "install"}, {0u, "install"},
  };
  for (auto [code, kind] : cases) EXPECT_EQ(winrt_error_kind(code), kind) << std::hex << code;
}

TEST(PackageErrorWords, TextAndNotStoreWrapping) {
  EXPECT_EQ(winrt_error_text(0x80070005u, "Access is denied."), "install: 0x80070005 Access is denied.");
  EXPECT_EQ(winrt_error_text(kUnresolved), "network: 0x80072EE7 The server name or address could not be resolved");
  // A small code is padded to eight upper-case hex digits, and the blank after the code stays even
  // when there is no message to follow it.
  EXPECT_EQ(winrt_error_text(0x1Au, ""), "install: 0x0000001A ");

  // A copy signed by the Store keeps its error unchanged. For any other copy the kind in front of
  // the first ": " is dropped and the remainder goes into the parentheses, so "network: 0x80072EE7
  // gone" turns into "(0x80072EE7 gone)"; a text without that separator goes in whole.
  struct Case {
    bool signed_by_store;
    const char* text;
    const char* expected;
  } cases[] = {
      {true, "network: 0x80072EE7 gone", "network: 0x80072EE7 gone"},
      {false, "network: 0x80072EE7 gone", "not_store: the Microsoft Store does not know this copy (0x80072EE7 gone)"},
      // Only the first ": " splits; the rest is trimmed at both ends.
      {false, "install: 0x00000000  a: b \r\n", "not_store: the Microsoft Store does not know this copy (0x00000000  a: b)"},
      {false, "no separator here", "not_store: the Microsoft Store does not know this copy (no separator here)"},
      {false, "colon:without blank", "not_store: the Microsoft Store does not know this copy (colon:without blank)"},
      {false, "", "not_store: the Microsoft Store does not know this copy ()"},
  };
  for (const auto& c : cases) EXPECT_EQ(not_store_error(c.signed_by_store, c.text), c.expected) << c.text;
}

// ----- the App Installer file's version -------------------------------------------------------

TEST(AppInstallerVersion, ReadFromMainPackageThenMainBundle) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {file_with("1.4.2.7"), "1.4.2.7"},
      {R"(<MainPackage Name="a" Version="2.0.0.0"/>)", "2.0.0"},
      {R"(<MainPackage Name="a" Version="2.0.0.1"/>)", "2.0.0.1"},
      // No Version in the package's tag: the bundle's.
      {R"(<MainPackage Name="a"/><MainBundle Name="b" Version="3.1.0.0"/>)", "3.1.0"},
      {R"(<MainBundle Version="3.1.0.5"/>)", "3.1.0.5"},
      // The attribute counts only inside the start tag, before its ">".
      {R"(<MainPackage Name="a"> Version="9.9.9.9"</MainPackage>)", std::nullopt},
      {R"(<MainPackage Name="a"> Version="9.9.9.9"<MainBundle Version="4.0.0.0"/>)", "4.0.0"},
      // A blank must come before it.
      {R"(<MainPackage xVersion="1.2.3.4"/>)", std::nullopt},
      {"<MainPackage\tVersion=\"1.2.3.4\"/>", std::nullopt},
      // A value without its closing quote gives none, and the bundle is not asked.
      {R"(<MainPackage Version="1.2.3.4/>)", std::nullopt},
      {"<MainPackage Version=\"1.2.3.4/><MainBundle Version=\"5.0.0.0\"/>", std::nullopt},
      {"<MainPackage Name=\"a\" Version=\"1.2", std::nullopt},
      // No ">" at all: the tag runs to the end of the text.
      {"<MainPackage Name=\"a\" Version=\"6.0.1.0\"", "6.0.1"},
      {R"(<AppInstaller><OptionalPackages/></AppInstaller>)", std::nullopt},
      {"", std::nullopt},
      {R"(<MainPackage Version=""/>)", ""},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(app_installer_version(text), version) << text;
}

// ----- the Store route ------------------------------------------------------------------------

struct StoreCheckCase {
  const char* name;
  // nullopt means the signature could not be read, which has to be treated like a copy the Store
  // did not sign.
  std::optional<SignatureKind> signature;
  // Holds either the context or the failure that the call for it returns; the list below works the
  // same way.
  platform::PackageAnswer<platform::StoreContext> context;
  platform::PackageAnswer<StoreUpdateList> list;
  std::string expected;
};

TEST(PackageRoutes, StoreCheck) {
  const StoreUpdateList none{5, 0, PackageVersion{9, 9, 9, 9}};
  const StoreUpdateList unreadable_size{5, std::nullopt, PackageVersion{9, 9, 9, 9}};
  const StoreUpdateList two{5, 2, PackageVersion{1, 3, 0, 0}};
  const StoreUpdateList fourth_part{5, 1, PackageVersion{1, 3, 0, 2}};
  // One update is on offer but its version cannot be read: the update must still be reported, only
  // without a number.
  const StoreUpdateList unreadable_version{5, 1, std::nullopt};
  // The parenthesis is left open on purpose; each expected text adds the code and message and
  // closes it.
  const std::string not_store = "not_store: the Microsoft Store does not know this copy (";
  const StoreCheckCase cases[] = {
      {"empty list", SignatureKind::Store, platform::StoreContext{3}, none, "no update"},
      {"size unreadable", SignatureKind::Store, platform::StoreContext{3}, unreadable_size, "no update"},
      {"update", SignatureKind::Store, platform::StoreContext{3}, two, "update 1.3.0"},
      {"fourth part kept", SignatureKind::Other, platform::StoreContext{3}, fourth_part, "update 1.3.0.2"},
      {"version unreadable", SignatureKind::Store, platform::StoreContext{3}, unreadable_version,
       "update without version"},
      {"list fails, signed", SignatureKind::Store, platform::StoreContext{3}, kUnresolved,
       "error network: 0x80072EE7 The server name or address could not be resolved"},
      {"list fails, not signed", SignatureKind::Other, platform::StoreContext{3}, kUnresolved,
       "error " + not_store + "0x80072EE7 The server name or address could not be resolved)"},
      {"list fails, signature unreadable", std::nullopt, platform::StoreContext{3}, kUnresolved,
       "error " + not_store + "0x80072EE7 The server name or address could not be resolved)"},
      {"context fails, not signed", SignatureKind::Other, kDenied, two,
       "error " + not_store + "0x80070005 Access is denied.)"},
      {"context fails, signed", SignatureKind::Store, kDenied, two, "error install: 0x80070005 Access is denied."},
  };
  // A new scripted system for each case keeps the call log free of earlier entries, which the
  // fixed index below relies on.
  for (const auto& c : cases) {
    ScriptedPackages packages;
    packages.script.current = package(c.signature);
    packages.script.context = c.context;
    packages.script.updates = c.list;
    EXPECT_EQ(said(package_update_check(packages, UpdateRoute::Store, 77, client())), c.expected) << c.name;
    auto calls = packages.calls();
    // Guards the index on the next line; with fewer than two calls the test stops here instead of
    // reading past the end.
    ASSERT_GE(calls.size(), 2u) << c.name;
    // The context is asked for second, after one earlier call, and with the caller's window value
    // 77 passed through unchanged.
    EXPECT_EQ(calls[1], "store_context 77") << c.name;
  }
  // A package that cannot be had counts as not signed.
  ScriptedPackages gone(true, std::nullopt);
  // The missing signature only shows in how a failure is worded, so the list has to fail here for
  // the case to prove anything.
  gone.script.updates = kUnresolved;
  EXPECT_EQ(said(package_update_check(gone, UpdateRoute::Store, 0, client())),
            "error " + not_store + "0x80072EE7 The server name or address could not be resolved)");
}

struct StoreInstallCase {
  const char* name;
  platform::PackageAnswer<platform::StoreContext> context;
  platform::PackageAnswer<StoreUpdateList> list;
  // Either the state number the Store update ended in or the failure of the download call itself.
  platform::PackageAnswer<std::int32_t> state;
  std::string expected;
  // Whether the download call must have been made at all; the error text alone would not show an
  // unwanted download.
  bool downloads;
};

TEST(PackageRoutes, StoreInstall) {
  // The 8 identifies this list in the recorded download call, just as the 4 in the cases
  // identifies the context.
  const StoreUpdateList two{8, 2, PackageVersion{1, 3, 0, 0}};
  // State 3 is success, 4 is a cancellation reported as "declined", and others such as 0 and 6
  // become an install error that names the number. The two cases with nothing to install script
  // state 6, so if the download were started after all they would end in an error.
  const StoreInstallCase cases[] = {
      {"completed", platform::StoreContext{4}, two, 3, "ok", true},
      {"cancelled", platform::StoreContext{4}, two, 4, "error declined: the Store update was cancelled", true},
      {"other state", platform::StoreContext{4}, two, 6, "error install: the Store update ended in state 6", true},
      {"state 0", platform::StoreContext{4}, two, 0, "error install: the Store update ended in state 0", true},
      // Nothing to install is no install.
      {"empty list", platform::StoreContext{4}, StoreUpdateList{8, 0, std::nullopt}, 6, "nothing to install", false},
      {"size unreadable", platform::StoreContext{4}, StoreUpdateList{8, std::nullopt, std::nullopt}, 6,
       "nothing to install", false},
      {"download fails", platform::StoreContext{4}, two, kUnresolved,
       "error network: 0x80072EE7 The server name or address could not be resolved", true},
      {"list fails", platform::StoreContext{4}, kDenied, 3, "error install: 0x80070005 Access is denied.", false},
      // Not reworded, though the package is not signed by the Store.
      {"context fails", kUnresolved, two, 3,
       "error network: 0x80072EE7 The server name or address could not be resolved", false},
  };
  for (const auto& c : cases) {
    ScriptedPackages packages;
    // No case is signed by the Store, so any rewording to "not_store" would show up. The check
    // rewords such failures; the install passes them on as they are.
    packages.script.current = package(SignatureKind::Other);
    packages.script.context = c.context;
    packages.script.updates = c.list;
    packages.script.install_state = c.state;
    EXPECT_EQ(said(package_update_install(packages, UpdateRoute::Store, 12)), c.expected) << c.name;
    auto calls = packages.calls();
    ASSERT_FALSE(calls.empty()) << c.name;
    // Here the context is the very first call, unlike in the check: the install does not read the
    // package beforehand.
    EXPECT_EQ(calls[0], "store_context 12") << c.name;
    // The recorded text holds the context number and then the list number, so a match also proves
    // that both were handed on from the earlier answers.
    bool downloaded = std::find(calls.begin(), calls.end(), "store_download_and_install 4 8") != calls.end();
    EXPECT_EQ(downloaded, c.downloads) << c.name;
  }
}

TEST(PackageRoutes, SideloadedAndUnpackaged) {
  ScriptedPackages packages;
  packages.script.current = package(SignatureKind::Other);
  EXPECT_EQ(said(package_update_check(packages, UpdateRoute::Sideloaded, 1, client())),
            std::string("error ") + kSideloadedCheck);
  EXPECT_EQ(said(package_update_install(packages, UpdateRoute::Sideloaded, 1)),
            "error not_store: this package has no update source");
  // Both refusals come from the route alone, before the package system is asked anything, and the
  // log is still empty after the two calls.
  EXPECT_TRUE(packages.calls().empty());

  // This computer has no package: every route fails with the system's own words.
  const auto& system = platform::system_packages();
  // A missing package is no error for the version: it is simply absent, while the routes below
  // report a failure.
  EXPECT_EQ(package_version(system), std::nullopt);
  EXPECT_EQ(said(package_update_check(system, UpdateRoute::AppInstaller, 0, client())),
            "error install: 0x80073D54 The process has no package identity.");
  EXPECT_EQ(said(package_update_install(system, UpdateRoute::Store, 0)),
            "error install: 0x80073D54 The process has no package identity.");
  EXPECT_FALSE(store_context_for_window(system, 0));
}

TEST(PackageRoutes, PackageVersionAndInstallerAddress) {
  ScriptedPackages packages;
  // 65535 is the largest value of a 16-bit version part and must be printed in full, neither
  // wrapped nor negative. The fourth part 7 is not zero and so is kept.
  packages.script.current = PackageInfo{SignatureKind::Store, "", PackageVersion{10, 0, 65535, 7}};
  EXPECT_EQ(package_version(packages), "10.0.65535.7");
  EXPECT_EQ(app_installer_uri(*packages.script.current), std::nullopt);  // an empty address is none
  EXPECT_EQ(app_installer_uri(package(SignatureKind::Other, "https://u.example/a.appinstaller")),
            "https://u.example/a.appinstaller");
  // A readable package whose version is not readable gives none, the same as a package that cannot
  // be read at all.
  packages.script.current = PackageInfo{SignatureKind::Store, std::nullopt, std::nullopt};
  EXPECT_EQ(package_version(packages), std::nullopt);
  packages.script.current = kDenied;
  EXPECT_EQ(package_version(packages), std::nullopt);
  // The first argument says the process is not packaged, and that outweighs the package scripted
  // beside it.
  ScriptedPackages not_packaged(false, package(SignatureKind::Store));
  EXPECT_EQ(package_version(not_packaged), std::nullopt);
}

// ----- the App Installer route ----------------------------------------------------------------

struct AvailabilityCase {
  // A plain number, so that values such as 9 and -1 can be fed in as well.
  std::int32_t availability;
  // nullopt means the extended error could not be read; the message then leaves the code out,
  // whereas a code of 0 is printed as 0x00000000.
  std::optional<std::uint32_t> extended;
  std::string expected;
};

TEST(PackageRoutes, AppInstallerAvailability) {
  ScratchDir dir;
  fs::path file = dir.path() / "Veltrane.appinstaller";
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the first check reads it.
  std::ofstream(file) << file_with("2.1.0.0");
  // Availability 1 is no update, and 2 and 3 are an update whatever the extended error says. Any
  // other value is a failure whose kind follows the extended error: "feed" when it is 0 or
  // unreadable, otherwise the kind of that code, so 0x80072EE7 gives "network" and 0x80070002
  // gives "install".
  const AvailabilityCase cases[] = {
      {1, 0, "no update"},
      {1, std::nullopt, "no update"},
      {2, 0, "update 2.1.0"},
      {3, 0x80072EE7u, "update 2.1.0"},
      {0, 0, "error feed: App Installer could not read the update file 0x00000000 (availability 0)"},
      {0, std::nullopt, "error feed: App Installer could not read the update file (availability 0)"},
      {0, 0x80072EE7u, "error network: App Installer could not read the update file 0x80072EE7 (availability 0)"},
      {4, 0, "error feed: App Installer could not read the update file 0x00000000 (availability 4)"},
      {4, std::nullopt, "error feed: App Installer could not read the update file (availability 4)"},
      {4, 0x80072EE7u, "error network: App Installer could not read the update file 0x80072EE7 (availability 4)"},
      {9, 0, "error feed: App Installer could not read the update file 0x00000000 (availability 9)"},
      {9, std::nullopt, "error feed: App Installer could not read the update file (availability 9)"},
      {9, 0x80072EE7u, "error network: App Installer could not read the update file 0x80072EE7 (availability 9)"},
      {-1, 0x80070002u, "error install: App Installer could not read the update file 0x80070002 (availability -1)"},
  };
  for (const auto& c : cases) {
    ScriptedPackages packages;
    // The scratch path begins with a slash, so the address gets the usual three slashes of a local
    // file.
    packages.script.current = package(SignatureKind::Other, "file://" + file.string());
    packages.script.availability = AvailabilityResult{c.availability, c.extended};
    EXPECT_EQ(said(package_update_check(packages, UpdateRoute::AppInstaller, 0, client())), c.expected)
        << c.availability;
  }

  ScriptedPackages failing;
  failing.script.current = package(SignatureKind::Other, "file://" + file.string());
  failing.script.availability = kUnresolved;
  EXPECT_EQ(said(package_update_check(failing, UpdateRoute::AppInstaller, 0, client())),
            "error network: 0x80072EE7 The server name or address could not be resolved");
  // The same object is used again, so its log goes on growing across both checks.
  failing.script.current = kDenied;
  EXPECT_EQ(said(package_update_check(failing, UpdateRoute::AppInstaller, 0, client())),
            "error install: 0x80070005 Access is denied.");
  // The first check made two calls. The second added only "current_package", which shows that
  // availability is not asked for once the package itself fails.
  EXPECT_EQ(failing.calls(), (std::vector<std::string>{"current_package", "check_update_availability",
                                                        "current_package"}));
}

TEST(PackageRoutes, AppInstallerFileFromThisComputer) {
  ScratchDir dir;
  // The folder name holds a blank, and the address below carries it unescaped, so the path has to
  // be used as written.
  fs::create_directories(dir.path() / "sub dir");
  fs::path file = dir.path() / "sub dir" / "Veltrane.appinstaller";
  std::ofstream(file) << file_with("3.0.0.0");
  fs::path big = dir.path() / "big.appinstaller";
  {
    std::ofstream out(big, std::ios::binary);
    // Pads the file to one byte over the limit. The version stands at the very front, so a reader
    // that merely cut the text off at the limit would still find 3.0.0; the expected answer
    // demands that the whole file be refused.
    std::string pad(kAppInstallerFileLimit - file_with("3.0.0.0").size() + 1, ' ');
    out << file_with("3.0.0.0") << pad;
  }
  fs::path at_limit = dir.path() / "limit.appinstaller";
  {
    std::ofstream out(at_limit, std::ios::binary);
    out << file_with("3.0.0.0") << std::string(kAppInstallerFileLimit - file_with("3.0.0.0").size(), ' ');
  }
  // Makes sure the padding came out exact, since otherwise the case at the limit would prove
  // nothing about the boundary.
  ASSERT_EQ(fs::file_size(at_limit), kAppInstallerFileLimit);
  // A file that cannot be read never turns the check into an error. App Installer has already said
  // there is an update, so only the version is lost.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"file://" + file.string(), "update 3.0.0"},  // file:/// + the path without its first slash
      {file.string(), "update 3.0.0"},
      {"file://" + at_limit.string(), "update 3.0.0"},
      {"file://" + big.string(), "update without version"},
      {"file://" + (dir.path() / "missing").string(), "update without version"},
      {"file://" + dir.path().string(), "update without version"},  // a folder
      {"ftp://" + file.string(), "update without version"},          // tried as a path
      {"file:" + file.string(), "update without version"},
      {std::nullopt, "update without version"},
      {"", "update without version"},
  };
  for (const auto& [uri, expected] : cases) {
    ScriptedPackages packages;
    packages.script.current = package(SignatureKind::Other, uri);
    // Availability 2 fixes the answer to "update", so the cases differ only in whether a version
    // could be read.
    packages.script.availability = AvailabilityResult{2, 0};
    EXPECT_EQ(said(package_update_check(packages, UpdateRoute::AppInstaller, 0, client())), expected)
        << uri.value_or("(none)");
  }
  // The reader hands back the complete text, not just the part that the version is taken from.
  EXPECT_EQ(read_app_installer_file("file://" + file.string(), client()), file_with("3.0.0.0"));
}

class AppInstallerOverHttp : public ::testing::Test {
 protected:
  AppInstallerOverHttp() : ca(dir.path() / "ca"), site(dir.path() / "site", ca.issue("site", "127.0.0.1")) {
    ::setenv("SSL_CERT_FILE", ca.cert().c_str(), 1);
  }
  // The variable belongs to the whole process, so it is removed to keep later tests from relying
  // on this authority.
  ~AppInstallerOverHttp() override { ::unsetenv("SSL_CERT_FILE"); }
  // Runs a full check with an update already certain, so the answer shows only what became of the
  // download.
  std::string check(const std::string& uri) {
    ScriptedPackages packages;
    packages.script.current = package(SignatureKind::Other, uri);
    packages.script.availability = AvailabilityResult{2, 0};
    return said(package_update_check(packages, UpdateRoute::AppInstaller, 0, client()));
  }
  // A 302 answer in the form the website double takes in its script; the target may be a path
  // alone, as the hops below use it.
  static json redirect(const std::string& to) { return {{"status", 302}, {"headers", {{"Location", to}}}}; }

  // The order of these three matters: members are built as declared, the authority and the site
  // live inside the folder, and the site's certificate comes from the authority.
  ScratchDir dir;
  TestCa ca;
  WebsiteDouble site;
};

TEST_F(AppInstallerOverHttp, VersionOnlyFromAWholeGoodAnswer) {
  json script = {
      {"/Veltrane.appinstaller", {{"raw", file_with("2.0.0.0")}}},
      {"/other.appinstaller", {{"raw", file_with("2.0.0.1")}}},
      {"/big.appinstaller", {{"size", kAppInstallerFileLimit + 1}}},
      {"/missing.appinstaller", {{"status", 404}, {"raw", file_with("7.0.0.0")}}},
  };
  // A chain of redirects: /hop1 takes six to reach the file, /hop2 five.
  for (int i = 1; i <= 6; ++i)
    script["/hop" + std::to_string(i)] = redirect(i == 6 ? "/Veltrane.appinstaller" : "/hop" + std::to_string(i + 1));
  site.script(script);

  EXPECT_EQ(check(site.origin() + "/Veltrane.appinstaller"), "update 2.0.0");
  EXPECT_EQ(check(site.origin() + "/other.appinstaller"), "update 2.0.0.1");
  EXPECT_EQ(check(site.origin() + "/big.appinstaller"), "update without version");
  EXPECT_EQ(check(site.origin() + "/missing.appinstaller"), "update without version");
  EXPECT_EQ(check(site.origin() + "/hop2"), "update 2.0.0");
  EXPECT_EQ(check(site.origin() + "/hop1"), "update without version");

  // A plain GET that carries no token.
  auto requests = site.requests_to("/Veltrane.appinstaller");
  // Stops the test before the first element is read from an empty list.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
  // The product version is spelled out here, so a change to the one in the user agent has to be
  // repeated in this line.
  EXPECT_EQ(requests[0]["headers"]["user-agent"], "Veltrane-desktop/0.11.0");

  // Nothing listens at a port just given up: the connection is refused.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  // Zeroed, so the port is 0 and the system picks a free one when the socket is bound.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // Reads back the port the system chose. The socket never listens, and after it is closed the
  // number is used as an address where a connection fails.
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(s);
  EXPECT_EQ(check("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/Veltrane.appinstaller"),
            "update without version");
}

TEST(AppInstallerClient, Settings) {
  auto o = app_installer_client_options();
  EXPECT_EQ(o.schemes, net::Schemes::HttpOrHttps);
  // 10 * 1024 * 1024 bytes.
  EXPECT_EQ(o.max_body, 10'485'760u);
  EXPECT_EQ(o.timeout, std::chrono::seconds(60));
  // Five hops are followed and a sixth is not, which is the boundary the redirect chain above
  // tests from both sides.
  EXPECT_EQ(o.max_redirects, 5);
}

struct InstallCase {
  const char* name;
  // There are two ways to fail: the call itself returns a failure, or it succeeds and its result
  // carries an error code. Both fields hold either form.
  platform::PackageAnswer<DeploymentResult> add;
  platform::PackageAnswer<DeploymentResult> request_add;
  std::string expected;
  bool asks;  // the request form was used
};

TEST(PackageRoutes, AppInstallerInstall) {
  const std::string uri = "https://u.example/Veltrane.appinstaller";
  // A result code of 0 or one that cannot be read counts as done. Access denied, as a failed call
  // or as a result, leads to one attempt with the request form, whose answer is then final, even
  // if it is denied again. Any other error is reported at once, and a missing message leaves just
  // the code and a blank.
  const InstallCase cases[] = {
      {"done", DeploymentResult{0, ""}, DeploymentResult{0, ""}, "ok", false},
      {"result unreadable", DeploymentResult{std::nullopt, std::nullopt}, DeploymentResult{0, ""}, "ok", false},
      {"denied call, then done", kDenied, DeploymentResult{0, ""}, "ok", true},
      {"denied result, then done", DeploymentResult{kAccessDenied, "Access is denied."}, DeploymentResult{0, ""}, "ok",
       true},
      {"denied twice", kDenied, kDenied, "error install: 0x80070005 Access is denied.", true},
      {"denied result twice", DeploymentResult{kAccessDenied, "Access is denied."},
       DeploymentResult{kAccessDenied, "Access is denied."}, "error install: 0x80070005 Access is denied.", true},
      {"network result", DeploymentResult{0x80072EE7u, "The server name or address could not be resolved"},
       DeploymentResult{0, ""}, "error network: 0x80072EE7 The server name or address could not be resolved", false},
      {"result without text", DeploymentResult{0x80073CF3u, std::nullopt}, DeploymentResult{0, ""},
       "error install: 0x80073CF3 ", false},
      {"other call failure", kUnresolved, DeploymentResult{0, ""},
       "error network: 0x80072EE7 The server name or address could not be resolved", false},
      {"request form fails otherwise", kDenied, kUnresolved,
       "error network: 0x80072EE7 The server name or address could not be resolved", true},
  };
  for (const auto& c : cases) {
    ScriptedPackages packages;
    packages.script.current = package(SignatureKind::Other, uri);
    packages.script.add = c.add;
    packages.script.request_add = c.request_add;
    EXPECT_EQ(said(package_update_install(packages, UpdateRoute::AppInstaller, 5)), c.expected) << c.name;
    // The complete expected log in order: the restart registration comes before the add, and both
    // forms receive the same address and the same 64. Comparing the whole list also rules out a
    // further attempt.
    std::vector<std::string> want = {"current_package", "register_restart \"\" 0",
                                     "add_by_app_installer_file " + uri + " 64"};
    if (c.asks) want.push_back("request_add_by_app_installer_file " + uri + " 64");
    EXPECT_EQ(packages.calls(), want) << c.name;
  }

  // A failed restart registration does not stop the add.
  ScriptedPackages no_restart;
  no_restart.script.current = package(SignatureKind::Other, uri);
  // Denied is a code that would matter if the add returned it; coming from the registration, it is
  // ignored.
  no_restart.script.restart = kDenied;
  EXPECT_EQ(said(package_update_install(no_restart, UpdateRoute::AppInstaller, 0)), "ok");

  ScriptedPackages no_file;
  no_file.script.current = package(SignatureKind::Other);
  EXPECT_EQ(said(package_update_install(no_file, UpdateRoute::AppInstaller, 0)),
            "error feed: the package has no .appinstaller");
  // Without an address the install ends before it registers a restart, so nothing is left
  // registered for an update that cannot start.
  EXPECT_EQ(no_file.calls(), std::vector<std::string>{"current_package"});

  ScriptedPackages gone;
  // When the package cannot be read, its own failure is reported, not the "feed" error for a
  // missing address.
  gone.script.current = kUnresolved;
  EXPECT_EQ(said(package_update_install(gone, UpdateRoute::AppInstaller, 0)),
            "error network: 0x80072EE7 The server name or address could not be resolved");
}

}  // namespace
}  // namespace vt::account
