// The feed updater's pieces: versions, the manifest, minisign signatures made by the real
// `minisign`, the verified download from the HTTPS double, and the install by edition.
#include "account/self_update.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "shell/raw_body.h"
#include "support/file_text.h"
#include "support/minisign_keys.h"
#include "support/scratch_dir.h"
#include "support/test_scale.h"
#include "support/website_double.h"

namespace fs = std::filesystem;
using namespace vt::account;
using json = nlohmann::json;
using vt::testing::MinisignKeys;
using vt::testing::ScratchDir;
using vt::testing::TestCa;
using vt::testing::WebsiteDouble;

namespace {

// Flattens a failure to its "kind: detail" text, so a test compares one string instead of a kind
// and a detail separately. The template below relies on this overload for its failure branch.
std::string said(const UpdaterFailure& f) { return update_error_category(f); }

// A result that succeeded reads as "ok", so a comparison with an expected failure text fails with
// a readable mismatch and does not ask a successful result for its failure.
template <class T>
std::string said(const UpdaterResult<T>& r) {
  return r ? std::string("ok") : said(r.failure());
}

using vt::testing::slurp;
using vt::testing::spit;

// The generator's output is fixed by the C++ standard, so a given size and seed give the same
// bytes on every run. Each character takes the low eight bits of one draw. Tests that need two
// different payloads pass different seeds.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

}  // namespace

// ----- failure words ------------------------------------------------------------------------

TEST(UpdaterFailureTest, EachKindHasItsCode) {
  EXPECT_EQ(said(UpdaterFailure{UpdaterFailureKind::Feed, "x y"}), "feed: x y");
  EXPECT_EQ(said(UpdaterFailure{UpdaterFailureKind::NoBuild, "x"}), "no_build: x");
  EXPECT_EQ(said(UpdaterFailure{UpdaterFailureKind::Network, "x"}), "network: x");
  EXPECT_EQ(said(UpdaterFailure{UpdaterFailureKind::Signature, "x"}), "signature: x");
  EXPECT_EQ(said(UpdaterFailure{UpdaterFailureKind::Install, "x"}), "install: x");
}

// ----- versions -------------------------------------------------------------------------------

TEST(SemVerTest, TheStandardsOrder) {
  // The list must stay in strictly ascending order, because the position in it is the expected
  // rank. The near neighbours each hold a rule: a numeric identifier sorts below a word (alpha.1
  // before alpha.beta), numbers compare by value (beta.2 before beta.11, 2.0.0 before 10.0.0), and
  // a pre-release sorts below its release (rc.1 before 1.0.0).
  const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                           "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.1.0", "2.0.0", "10.0.0"};
  const std::size_t n = std::size(ordered);
  for (std::size_t i = 0; i < n; ++i) {
    auto a = parse_semver(ordered[i]);
    ASSERT_TRUE(a) << ordered[i];
    for (std::size_t j = 0; j < n; ++j) {
      auto b = parse_semver(ordered[j]);
      ASSERT_TRUE(b) << ordered[j];
      // The twelve versions are compared in both directions and with themselves, 144 pairs in all.
      // For beta.2 at index 4 and beta.11 at index 5 the answer must be -1, and 1 when swapped.
      // The result must be exactly -1, 0 or 1; the right sign alone would not pass.
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare_semver(*a, *b), expected) << ordered[i] << " vs " << ordered[j];
    }
  }
}

TEST(SemVerTest, BuildMetadataIsIgnoredAndBadFormsRefused) {
  EXPECT_EQ(compare_semver(*parse_semver("1.2.3+build.5"), *parse_semver("1.2.3")), 0);
  EXPECT_EQ(compare_semver(*parse_semver("1.2.3-rc.1+x"), *parse_semver("1.2.3-rc.1+y")), 0);
  EXPECT_EQ(compare_semver(*parse_semver("0.12.0"), *parse_semver("0.11.0")), 1);
  // The first identifier has twenty digits and is above the largest 64-bit unsigned value, yet it
  // must still compare by size with 100. The same digits as a major version are refused in the
  // list below, so the two places have different limits.
  EXPECT_EQ(compare_semver(*parse_semver("1.0.0-99999999999999999999"), *parse_semver("1.0.0-100")), 1);
  // Several of these differ from an accepted form by one detail. "1.2.3-01" is refused because a
  // numeric pre-release identifier may not start with zero, while "1.2.3-0a" is a word and "+001"
  // is build metadata, where leading zeros are allowed.
  for (const char* bad : {"1.2", "01.2.3", "v1.2.3", "1.2.3.4", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
                          "1.2.3-a_b", "", " 1.2.3", "1.2.3 ", "1..3", "1.2.-3", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << '"' << bad << '"';
  }
  for (const char* good : {"0.0.0", "1.2.3-0", "1.2.3-0a", "1.2.3-x-y.z", "1.2.3+001", "1.2.3-rc.1+build.2"})
    EXPECT_TRUE(parse_semver(good)) << good;
}

// ----- the manifest ---------------------------------------------------------------------------

TEST(ManifestTest, TargetsAndStrictReading) {
  // Targets are listed from the most specific to the least. An empty edition must add no entry of
  // its own, so there is no "linux-x86_64-" with a dangling dash.
  EXPECT_EQ(manifest_targets("x86_64", "deb"), (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
  EXPECT_EQ(manifest_targets("x86_64", ""), (std::vector<std::string>{"linux-x86_64"}));
  const auto targets = manifest_targets("x86_64", "appimage");

  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // "ok <url>" or the failure
  };
  // Lookup follows the order of the targets, not the order in the JSON: the appimage entry wins
  // although the plain one is written first, and it also wins over the top-level url. A manifest
  // with entries for other systems alone is no_build, a normal answer, while a malformed one is a
  // feed failure.
  const Case cases[] = {
      {"top-level package", R"({"version":"1.0.0","url":"https://h/p","signature":"S"})", "ok https://h/p"},
      {"name for version", R"({"name":"1.0.0","url":"https://h/p","signature":"S"})", "ok https://h/p"},
      {"edition entry first",
       R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/plain","signature":"S"},
           "linux-x86_64-appimage":{"url":"https://h/img","signature":"S"}},"url":"https://h/top","signature":"S"})",
       "ok https://h/img"},
      {"arch entry next",
       R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/plain","signature":"S"},
           "windows-x86_64":{"url":"https://h/win","signature":"S"}}})",
       "ok https://h/plain"},
      {"no entry for this target", R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://h/w","signature":"S"}}})",
       "no_build: the release manifest has no package for linux-x86_64-appimage"},
      {"url without signature", R"({"version":"1.0.0","url":"https://h/p"})",
       "feed: the release manifest names a package without its signature"},
      {"entry url without signature", R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://h/p"}}})",
       "feed: the release manifest names a package without its signature"},
      {"signature without url", R"({"version":"1.0.0","signature":"S"})",
       "feed: the release manifest names a signature without a package address"},
      {"not JSON", "<html>", "feed: the release manifest is not valid JSON"},
      {"not an object", "[1]", "feed: the release manifest is not valid JSON"},
      {"trailing text", R"({"version":"1.0.0","url":"https://h/p","signature":"S"} x)",
       "feed: the release manifest is not valid JSON"},
      {"version twice", R"({"version":"1.0.0","version":"2.0.0","url":"https://h/p","signature":"S"})",
       "feed: the release manifest is not valid"},
      {"version a number", R"({"version":1,"url":"https://h/p","signature":"S"})",
       "feed: the release manifest is not valid"},
      {"notes a number", R"({"version":"1.0.0","notes":5,"url":"https://h/p","signature":"S"})",
       "feed: the release manifest is not valid"},
      {"no version", R"({"url":"https://h/p","signature":"S"})", "feed: the release manifest names no version"},
      {"two-part version", R"({"version":"1.2","url":"https://h/p","signature":"S"})",
       "feed: the manifest's version is not a valid semantic version"},
      {"v prefix", R"({"version":"v1.2.3","url":"https://h/p","signature":"S"})",
       "feed: the manifest's version is not a valid semantic version"},
      {"leading zero", R"({"version":"01.2.3","url":"https://h/p","signature":"S"})",
       "feed: the manifest's version is not a valid semantic version"},
      {"plain-http package", R"({"version":"1.0.0","url":"http://h/p","signature":"S"})",
       "feed: the package address is not https"},
      {"platforms not an object", R"({"version":"1.0.0","platforms":[]})",
       "feed: the release manifest's platforms are not valid"},
  };
  for (const auto& c : cases) {
    auto m = read_manifest(c.text, targets);
    // Success and failure are folded into one string, so a case that is wrongly accepted shows the
    // url it picked, and a case that is wrongly refused shows the reason.
    EXPECT_EQ(m ? "ok " + m->url : said(m.failure()), c.expected) << c.name;
  }
  // The table above looks at the url alone; this manifest checks that the remaining fields come
  // through unchanged, the optional notes and pub_date included.
  auto full = read_manifest(R"({"version":"0.12.0","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z",
                                "url":"https://h/p","signature":"S"})",
                            targets);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->version, "0.12.0");
  EXPECT_EQ(full->notes, "Fixes");
  EXPECT_EQ(full->pub_date, "2026-12-01T00:00:00Z");
  EXPECT_EQ(full->signature, "S");
}

TEST(FeedAddressTest, EditionReplacedEverywhere) {
  EXPECT_EQ(feed_address("https://h/{edition}/x/{edition}.json", "deb"), "https://h/deb/x/deb.json");
  // Two placeholders side by side must both be replaced, which a search that skips ahead too far
  // after a replacement would miss. With an empty edition the placeholder simply disappears, as
  // the last check shows.
  EXPECT_EQ(feed_address("https://h/{edition}{edition}", "appimage"), "https://h/appimageappimage");
  EXPECT_EQ(feed_address("https://h/feed.json", "deb"), "https://h/feed.json");
  EXPECT_EQ(feed_address("https://h/{edition}", ""), "https://h/");
}

// ----- minisign -------------------------------------------------------------------------------

class MinisignTest : public ::testing::Test {
 protected:
  MinisignTest() : keys(dir.path() / "keys"), other(dir.path() / "other") {}
  // Members are built in the order they are declared, and both key pairs are made in folders under
  // this one, so it has to come first. The two pairs get separate folders so that neither
  // overwrites the other.
  ScratchDir dir;
  MinisignKeys keys;
  MinisignKeys other;
};

TEST_F(MinisignTest, RealSignaturesAndEveryWayToBreakThem) {
  const std::string package = random_bytes(5000, 1);
  // Minisign has two signature forms: ED signs a BLAKE2b-512 hash of the data and Ed signs the
  // data itself. Verification has to treat them differently, so damage to the package or to the
  // trusted comment is tried on both.
  const std::string ed_sig = keys.sign(package, MinisignKeys::Prehashed);
  const std::string legacy_sig = keys.sign(package, MinisignKeys::Legacy);
  // A key with the same id but other key bytes.
  const std::string same_id = keys.pubkey_with_other_key_bytes(other);

  // Gives three answers so that a case also fixes the stage that refuses it: "malformed" when the
  // key or the signature cannot be read, "invalid" when both are read but do not match the data.
  auto verify = [&](const std::string& pubkey, const std::string& sig, const std::string& data) {
    auto k = read_minisign_key(pubkey);
    auto s = read_minisign_signature(sig);
    if (!k || !s) return std::string("malformed");
    return std::string(minisign_verify(*k, *s, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()})
                           ? "valid"
                           : "invalid");
  };
  auto flipped = package;
  flipped[1234] = static_cast<char>(flipped[1234] ^ 0x01);

  struct Case {
    const char* name;
    std::string pubkey, sig, data, expected;
  };
  // Changing the trusted comment leaves the package's own signature intact, but minisign's second,
  // global signature covers that comment, so the result must still be invalid. The line numbers
  // given to without_line count from zero: 2 is the trusted comment and 3 the global signature.
  // Losing either makes the text malformed, not merely invalid.
  const Case cases[] = {
      {"ED valid", keys.pubkey(), ed_sig, package, "valid"},
      {"Ed valid", keys.pubkey(), legacy_sig, package, "valid"},
      {"key line alone", keys.key_line(), ed_sig, package, "valid"},
      {"ED flipped byte", keys.pubkey(), ed_sig, flipped, "invalid"},
      {"Ed flipped byte", keys.pubkey(), legacy_sig, flipped, "invalid"},
      {"ED truncated", keys.pubkey(), ed_sig, package.substr(0, 4999), "invalid"},
      {"Ed truncated", keys.pubkey(), legacy_sig, package.substr(0, 4999), "invalid"},
      {"ED trusted comment changed", keys.pubkey(), MinisignKeys::with_trusted_comment(ed_sig, "timestamp:0"), package,
       "invalid"},
      {"Ed trusted comment changed", keys.pubkey(), MinisignKeys::with_trusted_comment(legacy_sig, "x"), package,
       "invalid"},
      {"another key", other.pubkey(), ed_sig, package, "invalid"},
      {"same id, other key", same_id, ed_sig, package, "invalid"},
      {"signature not Base64", keys.pubkey(), "not base64!", package, "malformed"},
      {"key not Base64", "RWQ***", ed_sig, package, "malformed"},
      {"line missing", keys.pubkey(), MinisignKeys::without_line(ed_sig, 3), package, "malformed"},
      {"trusted comment line missing", keys.pubkey(), MinisignKeys::without_line(ed_sig, 2), package, "malformed"},
      {"unknown algorithm", keys.pubkey(), MinisignKeys::with_algorithm(ed_sig, "EX"), package, "malformed"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(c.pubkey, c.sig, c.data), c.expected) << c.name;
}

// ----- download and install ---------------------------------------------------------------------

class FeedDownloadTest : public ::testing::Test {
 protected:
  // The site needs a certificate from the test CA, issued for the address it is reached at.
  // SSL_CERT_FILE points OpenSSL at that CA, so the client accepts the site without switching
  // verification off. This body runs after the members are built, so the variable is set once the
  // client already exists.
  FeedDownloadTest()
      : keys(dir.path() / "keys"), ca(dir.path() / "ca"), site(dir.path() / "site", ca.issue("site", "127.0.0.1")) {
    ::setenv("SSL_CERT_FILE", ca.cert().c_str(), 1);
    fs::create_directories(dir.path() / "files");
    // The folder has to exist before a test starts, since out_empty would throw on a missing path.
    fs::create_directories(dir.path() / "out");
  }
  // The environment belongs to the whole process, so a test that ran later would otherwise still
  // be pointed at this fixture's CA.
  ~FeedDownloadTest() override { ::unsetenv("SSL_CERT_FILE"); }

  // Serves `bytes` at `path` and answers the manifest entry for them, signed as `signed_bytes`
  // with a trusted comment naming the file and the version 0.12.0.
  ReleaseManifest serve(const std::string& path, const std::string& bytes, const std::string& signed_bytes,
                        MinisignKeys::Form form = MinisignKeys::Prehashed) {
    // The leading slash has to go: joining a filesystem path with "/p.bin" would discard the left
    // side and name a file in the root folder.
    auto file = dir.path() / "files" / path.substr(1);
    spit(file, bytes);
    // Routes pile up in the script member and the whole set is handed over again each time, so
    // packages served earlier in a test stay reachable.
    script[path] = {{"file", file.string()}};
    site.script(script);
    return signed_for(path, signed_bytes, form);
  }
  // Signs without serving anything. Tests use it for an address with no route or with a special
  // one, such as a cut body or a redirect. The comment's file and version fields agree with the
  // manifest, so they are not what makes a case fail. For "/p.bin" the comment reads "timestamp:1
  // file:p.bin version:0.12.0".
  ReleaseManifest signed_for(const std::string& path, const std::string& signed_bytes,
                             MinisignKeys::Form form = MinisignKeys::Prehashed) {
    ReleaseManifest m;
    m.version = "0.12.0";
    m.url = site.origin() + path;
    m.signature = keys.sign(signed_bytes, form, "timestamp:1 file:" + path.substr(1) + " version:0.12.0");
    return m;
  }
  // Names a file directly in the out folder, without a private folder around it. Calls that leave
  // the name out share "pkg", so a leftover from one download would be in the way of the next.
  DownloadPlace place(const std::string& name = "pkg") const { return {dir.path() / "out", false, name}; }
  bool out_empty() const { return fs::is_empty(dir.path() / "out"); }

  // Declaration order matters here: the keys, the CA and the site live in this folder, and the
  // site's certificate is issued by the CA. Destruction runs the other way, so the site goes
  // before the folder it works in.
  ScratchDir dir;
  MinisignKeys keys;
  TestCa ca;
  WebsiteDouble site;
  json script = json::object();
  vt::net::Client client{package_client_options()};
};

TEST_F(FeedDownloadTest, VerifiedPackageIsAPrivateFileWithTheSignedBytes) {
  const std::string pkg = random_bytes(300'000, 2);
  for (auto form : {MinisignKeys::Prehashed, MinisignKeys::Legacy}) {
    auto m = serve("/p.bin", pkg, pkg, form);
    auto got = download_verified(m, keys.pubkey(), place("pkg-" + std::to_string(form)), client);
    ASSERT_TRUE(got) << said(got);
    EXPECT_EQ(slurp(got->path), pkg);
    struct stat st {};
    // The mode is read through the descriptor that comes with the package, so it describes the
    // opened file itself and not whatever the path may name by then.
    ASSERT_EQ(::fstat(got->fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    discard_package(*got);
  }
  EXPECT_TRUE(out_empty());

  // A fresh private folder in the cache for the deb edition, gone with the package.
  DownloadPlace fresh{dir.path() / "cache" / "app", true, "veltrane-desktop.deb"};
  auto m = serve("/p.bin", pkg, pkg);
  auto got = download_verified(m, keys.pubkey(), fresh, client);
  ASSERT_TRUE(got) << said(got);
  struct stat st {};
  ASSERT_EQ(::stat(got->own_folder.c_str(), &st), 0);
  // The package's own folder must be closed to other users as well. The folder above it,
  // cache/app, was not made by the test beforehand; the download creates it, and after the discard
  // it remains but is empty.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(got->path.parent_path(), got->own_folder);
  discard_package(*got);
  EXPECT_TRUE(fs::is_empty(dir.path() / "cache" / "app"));
}

TEST_F(FeedDownloadTest, EveryFailureRemovesTheFile) {
  const std::string pkg = random_bytes(200'000, 3);
  auto good = serve("/good.bin", pkg, pkg);
  struct Case {
    const char* name;
    ReleaseManifest manifest;
    std::string pubkey;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"flipped byte", serve("/flip.bin", pkg.substr(0, 100) + "X" + pkg.substr(101), pkg),
                   keys.pubkey(), "signature: the package's signature does not verify with the update key"});
  // The site serves a shorter file as a complete answer, so the transfer itself succeeds and the
  // signature is what exposes the missing 50,000 bytes. The cut body further down differs: there
  // the transfer breaks off and the failure is a network one.
  cases.push_back({"truncated", serve("/short.bin", pkg.substr(0, 150'000), pkg), keys.pubkey(),
                   "signature: the package's signature does not verify with the update key"});
  cases.push_back({"Ed truncated", serve("/short2.bin", pkg.substr(0, 150'000), pkg, MinisignKeys::Legacy),
                   keys.pubkey(), "signature: the package's signature does not verify with the update key"});
  auto missing = signed_for("/missing.bin", pkg);
  cases.push_back({"404", missing, keys.pubkey(), "network: the download answered status 404"});
  script["/cut.bin"] = {{"file", (dir.path() / "files" / "good.bin").string()}, {"cut", true}};
  site.script(script);
  auto cut = signed_for("/cut.bin", pkg);
  // An empty expectation means that a network failure is required but its wording is left open.
  cases.push_back({"cut body", cut, keys.pubkey(), ""});
  auto bad_sig = good;
  bad_sig.signature = "@@@";
  cases.push_back({"signature not Base64", bad_sig, keys.pubkey(),
                   "signature: the package signature is not a valid minisign signature"});
  cases.push_back({"key not a key", good, "AAAA", "signature: the update key is not a valid minisign public key"});
  MinisignKeys other(dir.path() / "other");
  // This pair has its own key id, which gives a clearer message than a plain failed verification.
  // The cases above that damage the package keep the right key and so get the other text.
  cases.push_back({"another key", good, other.pubkey(), "signature: the package was signed with another key"});

  for (const auto& c : cases) {
    auto got = download_verified(c.manifest, c.pubkey, place(), client);
    ASSERT_FALSE(got) << c.name;
    if (c.expected.empty()) {
      EXPECT_TRUE(said(got).starts_with("network: ")) << c.name << ": " << said(got);
    } else {
      EXPECT_EQ(said(got), c.expected) << c.name;
    }
    EXPECT_TRUE(out_empty()) << c.name;
  }
}

// The digests are taken from the pieces as they arrive: every piece once, in order, whatever
// their sizes and however the body ends, and only the body of the answer that is kept.
TEST_F(FeedDownloadTest, ThePiecesAreHashedOnceEachInOrder) {
  const std::size_t piece = 512 * 1024;  // the package client's buffer
  // Nine MiB is 18 buffers and two MiB is 4, so with either figure the body spans several full
  // pieces.
  const std::size_t big = vt::testing::volume<std::size_t>(9 << 20, 2 << 20);
  struct Case {
    const char* name;
    std::string bytes;   // what the site sends
    std::string signed_bytes;
    json step;           // the site's step beside the body
    std::string expected;  // empty: the signed bytes arrive whole and verified
  };
  const std::string text = "0123456789abcdef\n";
  std::string long_text;
  // The running number makes the lines differ, so a lost, repeated or swapped piece changes the
  // digest. The text comes to 10,890 digits plus 3,000 times 17 characters, 61,890 bytes. At 4,093
  // bytes a time that is 15 pieces and a last one of 495.
  for (int i = 0; i < 3000; ++i) long_text += std::to_string(i) + text;
  // Sizes lie just below, on and just above the buffer, where a last partial piece is most easily
  // lost or counted twice. An empty signed_bytes stands for "the same as bytes" and is filled in
  // by the loop, which spares writing the large random bodies twice.
  std::vector<Case> cases = {
      {"one byte", "\x7f", "\x7f", json::object(), ""},
      {"a piece less one", random_bytes(piece - 1, 20), "", json::object(), ""},
      {"one piece", random_bytes(piece, 21), "", json::object(), ""},
      {"a piece and one", random_bytes(piece + 1, 22), "", json::object(), ""},
      {"many pieces", random_bytes(big, 23), "", json::object(), ""},
      {"no length, to the close", random_bytes(3 * piece + 7, 24), "", {{"no_length", true}}, ""},
      {"small pieces", long_text, long_text, {{"trickle", {{"bytes", 4093}, {"every", 0}}}}, ""},
  };
  const std::string bad = "signature: the package's signature does not verify with the update key";
  // Two full pieces and a tail of five bytes, 1,048,581 in all. The damaged variants can thus hit
  // the start of the first piece, the end of the short tail, or a whole piece.
  const std::string pkg = random_bytes(2 * piece + 5, 25);
  std::string last_flipped = pkg;
  last_flipped.back() = static_cast<char>(last_flipped.back() ^ 1);
  std::string first_flipped = pkg;
  first_flipped.front() = static_cast<char>(first_flipped.front() ^ 0x80);
  cases.push_back({"over-long", pkg + "x", pkg, json::object(), bad});
  cases.push_back({"over-long, no length", pkg + std::string(piece, 'y'), pkg, {{"no_length", true}}, bad});
  cases.push_back({"one piece short", pkg.substr(0, pkg.size() - piece), pkg, json::object(), bad});
  cases.push_back({"last byte wrong", last_flipped, pkg, json::object(), bad});
  cases.push_back({"first byte wrong", first_flipped, pkg, json::object(), bad});
  // Both swapped pieces are full and the tail stays in place, so the body has the right length and
  // the right bytes in the wrong order. A digest that did not depend on the order of the pieces
  // would miss this.
  cases.push_back({"pieces swapped", pkg.substr(piece, piece) + pkg.substr(0, piece) + pkg.substr(2 * piece), pkg,
                   json::object(), bad});

  int n = 0;
  // Taken by reference, because the signed bytes are filled in here and must still be there for
  // the second signature form.
  for (auto& c : cases) {
    if (c.signed_bytes.empty()) c.signed_bytes = c.bytes;
    for (auto form : {MinisignKeys::Prehashed, MinisignKeys::Legacy}) {
      // Each pairing of case and form gets an address of its own, from /case0.bin to /case25.bin
      // for the thirteen cases.
      const std::string path = "/case" + std::to_string(n++) + ".bin";
      json step = c.step;
      if (step.contains("trickle")) {
        step["raw"] = c.bytes;  // the site trickles only text bodies
      } else {
        auto file = dir.path() / "files" / path.substr(1);
        spit(file, c.bytes);
        step["file"] = file.string();
      }
      script[path] = step;
      site.script(script);
      auto m = signed_for(path, c.signed_bytes, form);
      auto got = download_verified(m, keys.pubkey(), place(), client);
      const std::string label = std::string(c.name) + (form == MinisignKeys::Legacy ? " (Ed)" : " (ED)");
      if (!c.expected.empty()) {
        EXPECT_EQ(said(got), c.expected) << label;
        EXPECT_TRUE(out_empty()) << label;
        continue;
      }
      ASSERT_TRUE(got) << label << ": " << said(got);
      // Comparing inside EXPECT_TRUE keeps megabytes of random bytes out of the message when the
      // check fails.
      EXPECT_TRUE(slurp(got->path) == c.bytes) << label;
      unsigned char sum[32];
      // The digest is worked out again from the bytes the site was given, independently of the
      // download, which took its own while the pieces arrived. The Debian install later hands that
      // digest to the root side, so it has to be right whichever signature form was used.
      crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
      EXPECT_EQ(0, std::memcmp(sum, got->sha256.data(), 32)) << label;
      discard_package(*got);
      EXPECT_TRUE(out_empty()) << label;
    }
  }
}

// A failed transfer leaves nothing behind that the next one could hash; a redirect's own body
// is never part of the package.
TEST_F(FeedDownloadTest, RetriesAndRedirectsHashOnlyTheFinalBody) {
  const std::string pkg = random_bytes(1'500'000, 26);
  // Called for its side effects, the file and its route. The manifest it returns is dropped
  // because the loop signs a new one for each address and form.
  serve("/whole.bin", pkg, pkg);
  script["/cut.bin"] = {{"file", (dir.path() / "files" / "whole.bin").string()}, {"cut", true}};
  script["/moved.bin"] = {{"status", 302}, {"headers", {{"Location", site.origin() + "/whole.bin"}}},
                          {"raw", std::string(70'000, 'r')}};
  site.script(script);
  for (auto form : {MinisignKeys::Prehashed, MinisignKeys::Legacy}) {
    auto cut = signed_for("/cut.bin", pkg, form);
    // The same client and the same file name are used for the broken transfer and for the good
    // ones after it, so hash state or a partial file left over from here would spoil the next
    // download.
    auto first = download_verified(cut, keys.pubkey(), place(), client);
    ASSERT_FALSE(first);
    EXPECT_TRUE(said(first).starts_with("network: ")) << said(first);
    EXPECT_TRUE(out_empty());

    for (const char* path : {"/whole.bin", "/moved.bin"}) {
      // For the redirect, the signature's comment names moved.bin although the bytes come from
      // whole.bin. The download must still verify, so the file field is held against the
      // manifest's address and not the one the redirect leads to.
      auto m = signed_for(path, pkg, form);
      auto again = download_verified(m, keys.pubkey(), place(), client);
      ASSERT_TRUE(again) << path << ": " << said(again);
      EXPECT_TRUE(slurp(again->path) == pkg) << path;
      unsigned char sum[32];
      crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(pkg.data()), pkg.size());
      EXPECT_EQ(0, std::memcmp(sum, again->sha256.data(), 32)) << path;
      discard_package(*again);
    }
  }
}

TEST_F(FeedDownloadTest, TheFileIsNeverOpenedThroughALinkOrReused) {
  const std::string pkg = random_bytes(1000, 4);
  auto m = serve("/p.bin", pkg, pkg);
  vt::testing::spit(dir.path() / "victim", "keep");
  // The link sits exactly where the download wants to create its file. Following it would
  // overwrite the victim, so the download has to fail instead.
  fs::create_symlink(dir.path() / "victim", dir.path() / "out" / "pkg");
  auto got = download_verified(m, keys.pubkey(), place("pkg"), client);
  ASSERT_FALSE(got);
  EXPECT_TRUE(said(got).starts_with("install: the download file could not be made")) << said(got);
  EXPECT_EQ(slurp(dir.path() / "victim"), "keep");
  // Cleaning up after the failure must not remove a name that the download did not create.
  EXPECT_TRUE(fs::is_symlink(dir.path() / "out" / "pkg"));
}

TEST_F(FeedDownloadTest, AppImageReplacedWholeWithTheOldMode) {
  const std::string pkg = random_bytes(100'000, 5);
  auto image = dir.path() / "Veltrane.AppImage";
  vt::testing::spit(image, "old image");
  ::chmod(image.c_str(), 0751);
  auto m = serve("/p.bin", pkg, pkg);
  // The new file lies under the same scratch folder as the image, so the two share a filesystem,
  // which a rename needs in order to swap one for the other in a single step.
  auto got = download_verified(m, keys.pubkey(), place(".Veltrane.AppImage.new"), client);
  ASSERT_TRUE(got) << said(got);
  std::vector<std::string> steps;
  auto done = replace_appimage(*got, image, [&](std::string_view s) { steps.emplace_back(s); });
  ASSERT_TRUE(done) << said(done);
  // Discarded before the checks on purpose: the package has become the image by now, and the
  // cleanup must leave that in place.
  discard_package(*got);
  EXPECT_EQ(slurp(image), pkg);
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  // The download was created with mode 0600, so without the copied mode the new image could no
  // longer be executed. The mask 07777 also compares the set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // The order is the guarantee. Mode and contents are settled before the rename, so the image's
  // name does not show a file that is unfinished or cannot be run; the folder comes afterwards,
  // because it is the folder that records the rename.
  EXPECT_EQ(steps, (std::vector<std::string>{"mode", "flush", "rename", "folder", "done"}));
  EXPECT_TRUE(out_empty());
}

TEST_F(FeedDownloadTest, AChildKilledAtEachReplacementStepLeavesAWholeImage) {
  const std::string pkg = random_bytes(2'000'000, 6);
  // The two images differ in size as well as in content, so the byte count in a failure message
  // tells which one was found, or that it was neither.
  const std::string old_image = random_bytes(1'500'000, 7);
  auto m = serve("/p.bin", pkg, pkg);
  for (const char* kill_at : {"mode", "flush", "rename", "folder", "done"}) {
    auto image = dir.path() / "Veltrane.AppImage";
    spit(image, old_image);
    auto got = download_verified(m, keys.pubkey(), place(std::string(".img-") + kill_at), client);
    ASSERT_TRUE(got) << said(got);
    // The child takes the verified file's descriptor with it and dies at the named step.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)replace_appimage(*got, image, [&](std::string_view s) {
        // SIGKILL cannot be caught, so no destructor or cleanup runs in the child. What is on disk
        // at this moment is what the parent finds.
        if (s == kill_at) ::kill(::getpid(), SIGKILL);
      });
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Proves that the child died at the named step. If a step were renamed and no longer matched,
    // the child would run on and exit with 4, and the checks below would say nothing about a
    // crash.
    ASSERT_TRUE(WIFSIGNALED(status)) << kill_at << " exit " << WEXITSTATUS(status);
    const std::string now = slurp(image);
    EXPECT_TRUE(now == old_image || now == pkg) << kill_at << ": " << now.size() << " bytes";
    // A step is announced before it is carried out. A child killed at "rename" therefore leaves
    // the old image, while one killed at "folder" has already put the new one in place.
    const bool replaced = std::string(kill_at) == "folder" || std::string(kill_at) == "done";
    EXPECT_EQ(now == pkg, replaced) << kill_at;
    // The fork gave the child its own copy of the package object, so the parent's copy still holds
    // the old path. Clearing it keeps the discard from working on a name that is gone.
    if (replaced) got->path.clear();  // the child renamed it over the image
    discard_package(*got);
  }
}

TEST_F(FeedDownloadTest, DebGoesThroughPkexecAndTheRootSide) {
  const std::string pkg = random_bytes(50'000, 8);
  auto m = serve("/p.bin", pkg, pkg);
  auto bin = dir.path() / "bin";
  fs::create_directories(bin);
  const std::string d = dir.path().string();
  // The fake pkexec records its arguments and runs what it is given; the fake apt-get keeps a
  // copy of the package it was handed.
  spit(bin / "pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + d + "/pkexec-args\"\nexec \"$@\"\n");
  // The empty loop over the arguments leaves the last one in the variable, which is the package
  // path. The exit code comes from the apt-exit file, or is 0 while that file does not exist, so
  // the test can make the installer fail later without rewriting the script.
  spit(bin / "apt-get", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + d + "/apt-args\"\nfor last; do :; done\n" +
                            "cp \"$last\" \"" + d + "/apt-copy\"\nexit \"$(cat \"" + d +
                            "/apt-exit\" 2>/dev/null || echo 0)\"\n");
  fs::permissions(bin / "pkexec", fs::perms::owner_all);
  fs::permissions(bin / "apt-get", fs::perms::owner_all);
  // The folder with the fakes comes first, so pkexec and apt-get are found there before any real
  // ones; the system folders follow for ordinary tools.
  const std::string path_list = bin.string() + ":/usr/bin:/bin";

  for (auto form : {MinisignKeys::Prehashed, MinisignKeys::Legacy}) {
    auto signed_m = signed_for("/p.bin", pkg, form);
    auto got = download_verified(signed_m, keys.pubkey(), {dir.path() / "cache", true, "veltrane-desktop.deb"}, client);
    ASSERT_TRUE(got) << said(got);
    unsigned char sum[32];
    crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(pkg.data()), pkg.size());
    EXPECT_EQ(0, std::memcmp(sum, got->sha256.data(), 32)) << form;
    discard_package(*got);
  }

  auto got = download_verified(m, keys.pubkey(), {dir.path() / "cache", true, "veltrane-desktop.deb"}, client);
  ASSERT_TRUE(got) << said(got);
  auto done = install_deb(*got, VT_DEB_INSTALL, path_list);
  EXPECT_TRUE(done) << said(done);
  char hex[65];
  // The 32 bytes become 64 hex digits and a terminating zero, hence the buffer of 65.
  sodium_bin2hex(hex, sizeof hex, got->sha256.data(), 32);
  // Fixes the command line that pkexec receives: the helper, the apt-get to run, the digest, the
  // size in decimal and the package path. The helper reads them by position, so a change in the
  // order has to be made on both sides.
  EXPECT_EQ(slurp(dir.path() / "pkexec-args"), std::string(VT_DEB_INSTALL) + "\n" + (bin / "apt-get").string() +
                                                    "\n" + hex + "\n" + std::to_string(pkg.size()) + "\n" +
                                                    got->path.string() + "\n");
  EXPECT_EQ(slurp(dir.path() / "apt-copy"), pkg);
  // The installer gets a path under /tmp and not the one in the cache: the root side hands over a
  // copy of its own. The option --no-remove keeps apt from removing other packages to make the
  // update fit.
  EXPECT_TRUE(slurp(dir.path() / "apt-args").starts_with("install\n--yes\n--no-remove\n/tmp/veltrane-update-"));

  vt::testing::spit(dir.path() / "apt-exit", "1");
  auto failed = install_deb(*got, VT_DEB_INSTALL, path_list);
  // The fake apt-get's exit code has to travel back through the helper and pkexec into the message
  // unchanged.
  EXPECT_EQ(said(failed), "install: the system did not install the update (exit 1)");

  // Bytes changed after the verification never reach apt-get.
  fs::remove(dir.path() / "apt-args");
  std::ofstream(got->path, std::ios::binary | std::ios::app) << "x";
  auto changed = install_deb(*got, VT_DEB_INSTALL, path_list);
  EXPECT_EQ(said(changed), "install: the package changed after it was verified; nothing was installed");
  // The earlier runs wrote this file and it was removed just before, so its absence shows that
  // apt-get was not started this time.
  EXPECT_FALSE(fs::exists(dir.path() / "apt-args"));
  discard_package(*got);

  // The package has already been discarded, but the search list names a folder that does not
  // exist, so the missing pkexec is what gets reported.
  auto none = install_deb(*got, VT_DEB_INSTALL, (dir.path() / "nothing").string());
  EXPECT_EQ(said(none), "install: the system's consent program pkexec was not found");
}

// The root side takes only a regular file of the verified size, and reads no further: a FIFO
// (which would hold it, waiting for a writer), a device, a link, and a file of another size are
// each refused at once, and the installer is never run.
TEST(DebInstallTest, OnlyARegularFileOfTheVerifiedSizeIsRead) {
  ScratchDir dir;
  const std::string d = dir.path().string();
  const fs::path apt = dir.path() / "apt-get";
  spit(apt, "#!/bin/sh\nfor last; do :; done\ncp \"$last\" \"" + d + "/apt-copy\"\nexit 0\n");
  fs::permissions(apt, fs::perms::owner_all);
  const std::string pkg = random_bytes(5000, 21);
  unsigned char sum[32];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(pkg.data()), pkg.size());
  char hex[65];
  // The digest belongs to the good package and is passed in each run, so the refusals below come
  // from the kind of file, its size or the size argument.
  sodium_bin2hex(hex, sizeof hex, sum, sizeof sum);
  const std::string size = std::to_string(pkg.size());

  const fs::path good = dir.path() / "good.deb";
  spit(good, pkg);
  const fs::path longer = dir.path() / "longer.deb";
  spit(longer, pkg + "x");
  const fs::path shorter = dir.path() / "shorter.deb";
  // Drops the first byte, which leaves 4,999 where 5,000 were verified.
  spit(shorter, pkg.substr(1));
  const fs::path fifo = dir.path() / "fifo.deb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = dir.path() / "link.deb";
  // The target has the right bytes, size and digest, so the link itself is the sole reason to
  // refuse it.
  fs::create_symlink(good, link);
  // A device node of our own where devices can be made (as root); /dev/zero, endless, otherwise.
  fs::path device = dir.path() / "zero.deb";
  if (::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) device = "/dev/zero";

  // Runs the helper directly, without pkexec. The copy from an earlier run is removed first, so
  // finding one afterwards means that this run reached the installer. The time limit turns a
  // helper stuck on the FIFO into a timed-out result instead of a hanging test.
  auto install = [&](const fs::path& package, const std::string& bytes) {
    std::error_code ec;
    fs::remove(dir.path() / "apt-copy", ec);
    return vt::platform::run_and_wait({VT_DEB_INSTALL, apt.string(), hex, bytes, package.string()},
                                      std::chrono::seconds(30));
  };
  struct Case {
    const char* name;
    fs::path package;
    std::string size;
    int exit_code;
    std::string says;
  };
  // The exit code separates two kinds of refusal: 70 for a file whose size differs from the
  // verified one, 71 for a file that cannot be used or a size that cannot be read. "5e3" would be
  // 5,000 as a floating-point number, but plain digits are required.
  const Case cases[] = {
      {"a FIFO", fifo, size, 71, "the package is not a regular file"},
      {"a device", device, size, 71, "the package is not a regular file"},
      {"one byte longer", longer, size, 70, "the package is not the size that was verified"},
      {"one byte shorter", shorter, size, 70, "the package is not the size that was verified"},
      {"a link to the right bytes", link, size, 71, "the package cannot be opened"},
      {"a size that is no number", good, "5e3", 71, "the size is not a decimal number of bytes"},
      {"no size", good, "", 71, "the size is not a decimal number of bytes"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto run = install(c.package, c.size);
    ASSERT_TRUE(run) << c.name << ": " << run.error();
    EXPECT_FALSE(run->timed_out) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, vt::testing::scaled(std::chrono::seconds(10))) << c.name;
    EXPECT_EQ(run->exit_code, c.exit_code) << c.name << ": " << run->output;
    EXPECT_NE(run->output.find(c.says), std::string::npos) << c.name << ": " << run->output;
    EXPECT_FALSE(fs::exists(dir.path() / "apt-copy")) << c.name;
  }
  // The counterpart to the refusals: the same helper, digest and size with the plain file must
  // succeed, so the cases above did not fail because of the setup.
  auto ok = install(good, size);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->exit_code, 0) << ok->output;
  EXPECT_EQ(slurp(dir.path() / "apt-copy"), pkg);
}

TEST_F(FeedDownloadTest, TheTrustedCommentBindsVersionAndFile) {
  const std::string pkg = random_bytes(2000, 9);
  auto good = serve("/rel.deb", pkg, pkg);
  // Signs the real package again with the right key, so the signature is valid in all these cases
  // and a refusal can come only from what the comment says.
  auto with = [&](const std::string& comment, const std::string& version = "0.12.0") {
    auto m = good;
    m.version = version;
    m.signature = keys.sign(pkg, MinisignKeys::Prehashed, comment);
    return m;
  };
  struct Case {
    const char* name;
    ReleaseManifest manifest;
    std::string running;
    std::string expected;  // empty: verified
  };
  // The file field may be missing, the version may not. "older version" is an old signature
  // offered under a newer manifest: the comment says 0.10.0, the manifest 0.12.0. In the last two
  // cases comment and manifest agree, and the refusal comes from the running version, 0.11.0,
  // since an equal version is not newer either.
  const Case cases[] = {
      {"as offered", with("timestamp:1 file:rel.deb version:0.12.0"), "0.11.0", ""},
      {"tabs", with("timestamp:1\tfile:rel.deb\tversion:0.12.0"), "0.11.0", ""},
      {"no file field", with("version:0.12.0"), "0.11.0", ""},
      {"older version", with("file:rel.deb version:0.10.0"), "0.11.0",
       "signature: the signature names version 0.10.0, the manifest 0.12.0"},
      {"no version", with("timestamp:1 file:rel.deb"), "0.11.0", "signature: the signature names no version"},
      {"empty version", with("file:rel.deb version:"), "0.11.0",
       "signature: the signature names version , the manifest 0.12.0"},
      {"other file", with("file:old.deb version:0.12.0"), "0.11.0",
       "signature: the signature was made for another file (old.deb)"},
      {"file twice", with("file:rel.deb file:old.deb version:0.12.0"), "0.11.0",
       "signature: the signature's trusted comment names a field twice"},
      {"same as running", with("file:rel.deb version:0.11.0", "0.11.0"), "0.11.0",
       "signature: the signed version 0.11.0 is not newer than 0.11.0"},
      {"below running", with("file:rel.deb version:0.9.0", "0.9.0"), "0.11.0",
       "signature: the signed version 0.9.0 is not newer than 0.11.0"},
  };
  for (const auto& c : cases) {
    // Counted before the call, so that a refused case can show it made no request at all: the
    // comment is judged before the package is fetched.
    const std::size_t fetched = site.requests_to("/rel.deb").size();
    auto got = download_verified(c.manifest, keys.pubkey(), place(), client, c.running);
    if (c.expected.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << said(got);
      // EXPECT_TRUE lets the test go on after a failure, so the result has to be checked again
      // before it is used.
      if (got) discard_package(*got);
    } else {
      EXPECT_EQ(said(got), c.expected) << c.name;
      EXPECT_EQ(site.requests_to("/rel.deb").size(), fetched) << c.name << ": fetched for nothing";
    }
    EXPECT_TRUE(out_empty()) << c.name;
  }
  // The name is the last part of the path with its percent escapes decoded and without query or
  // fragment. An address that has no path gives an empty name.
  EXPECT_EQ(package_file_name("https://h/a/b%20c.deb?x=1#f"), "b c.deb");
  EXPECT_EQ(package_file_name("https://h"), "");
}
