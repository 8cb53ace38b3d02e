#pragma once
// The shell's own feed updater: the release manifest fetched over https, the version rule
// (SemVer 2.0.0 precedence), the minisign check of the package with the configured key, the
// package written to a private file as it is hashed, and the install by edition. Every failure
// is one `UpdaterFailure`; `update_error_category` words it.
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "common/unique_fd.h"
#include "net/http_client.h"

namespace vt::account {

// The updater's failure kinds: the codes the check records.
enum class UpdaterFailureKind { Feed, NoBuild, Network, Signature, Install };

struct UpdaterFailure {
  UpdaterFailureKind kind = UpdaterFailureKind::Install;
  std::string message;
};

inline UpdaterFailure updater_failure(UpdaterFailureKind kind, std::string message) {
  return UpdaterFailure{kind, std::move(message)};
}

// A value or an updater failure.
template <class T>
class [[nodiscard]] UpdaterResult {
 public:
  UpdaterResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}            // NOLINT
  UpdaterResult(UpdaterFailure failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const UpdaterFailure& failure() const { return std::get<1>(v_); }

 private:
  std::variant<T, UpdaterFailure> v_;
};

// "<code>: <message>" of an updater failure.
std::string update_error_category(const UpdaterFailure& failure);

// ----- versions ---------------------------------------------------------------------------

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty: a release
  std::string build;              // ignored by the order
};
// Strict SemVer 2.0.0: no leading "v", three numeric parts without leading zeros, optional
// pre-release and build metadata of [0-9A-Za-z-] identifiers.
std::optional<SemVer> parse_semver(std::string_view text);
// <0, 0, >0 by the standard's precedence (build metadata ignored).
int compare_semver(const SemVer& a, const SemVer& b);

// ----- the manifest -----------------------------------------------------------------------

struct ReleaseManifest {
  std::string version;  // as the manifest gives it, a valid SemVer
  std::string notes;
  std::string pub_date;
  std::string url;        // of the package for this target
  std::string signature;  // Base64 text of the package's .minisig file
};

// The manifest keys this copy looks for under `platforms`, in order:
// "linux-<arch>-<edition>" (when the edition is not empty), then "linux-<arch>".
std::vector<std::string> manifest_targets(std::string_view arch, std::string_view edition);
// Reads a manifest strictly (valid JSON, no key twice, each known key of its type); an entry
// with `url` but no `signature` (or the reverse) is a feed failure; no entry for these
// targets is no_build.
UpdaterResult<ReleaseManifest> read_manifest(std::string_view text, const std::vector<std::string>& targets);

// ----- minisign ---------------------------------------------------------------------------

struct MinisignKey {
  std::uint8_t id[8];
  std::uint8_t key[32];
};
struct MinisignSignature {
  bool prehashed = false;  // "ED": signs the BLAKE2b-512 of the bytes; "Ed": the bytes
  std::uint8_t id[8];
  std::uint8_t sig[64];
  std::string trusted_comment;
  std::uint8_t global_sig[64];
};
// `pubkey`: the Base64 text of a minisign public-key file (or the key line of one).
std::optional<MinisignKey> read_minisign_key(std::string_view pubkey);
// `signature`: the Base64 text of a .minisig file.
std::optional<MinisignSignature> read_minisign_signature(std::string_view signature);
// Checks the key id, the signature over `message` (the bytes for "Ed", their BLAKE2b-512 for
// "ED") and the global signature over the signature and the trusted comment.
bool minisign_verify(const MinisignKey& key, const MinisignSignature& sig, std::span<const std::uint8_t> message);
// The same with the package's BLAKE2b-512 already taken (an "ED" signature only).
bool minisign_verify_prehashed(const MinisignKey& key, const MinisignSignature& sig,
                               const std::uint8_t (&hash)[64]);

// The `key:value` fields of a trusted comment, split at blanks and tabs (minisign's own
// `timestamp:` and `file:`, and `version:` naming the release); words without ":" are skipped.
// None when a key comes twice, so no reader can pick another one than this.
std::optional<std::vector<std::pair<std::string, std::string>>> trusted_fields(std::string_view comment);
// The file name a package address ends in (query and fragment cut off, percent-decoded).
std::string package_file_name(std::string_view url);
// What the verified trusted comment binds the package to: `version:` must be the manifest's
// version and `file:`, when given, the address's file name; a failure is a signature failure.
std::optional<UpdaterFailure> check_signed_release(const MinisignSignature& sig, const ReleaseManifest& manifest);
// Everything about the signature that needs no package: the key, the signature's form and key
// id, the trusted comment's own signature and `check_signed_release`. Lets a check refuse a
// release before anyone is asked about it.
std::optional<UpdaterFailure> check_release_signature(const ReleaseManifest& manifest, std::string_view pubkey);

// ----- fetching ---------------------------------------------------------------------------

inline constexpr std::size_t kManifestLimit = 10u * 1024 * 1024;
inline constexpr std::uint64_t kPackageLimit = 1ull << 30;

// The manifest's client: https only, no token, 10 MiB, up to 5 redirects.
net::ClientOptions feed_client_options();
// The package's client: the same, a 1 GiB cap and a low-speed limit in place of a whole-call one.
net::ClientOptions package_client_options();

struct FeedCheck {
  bool update = false;
  ReleaseManifest manifest;  // when `update`
};

// Fills "{edition}" everywhere, reads the address through libcurl (feed: bad endpoint
// address), then fetches and reads the manifest and compares its version with `running`.
UpdaterResult<FeedCheck> check_feed(std::string_view endpoint, std::string_view edition, std::string_view arch,
                                    std::string_view running, const net::Client& client);
// The endpoint with every "{edition}" replaced.
std::string feed_address(std::string_view endpoint, std::string_view edition);

// A downloaded, verified package: open, at `path`, its only name.
struct VerifiedPackage {
  UniqueFd fd;
  // The SHA-256 of the very bytes the signature was checked on, for the installer's side.
  std::array<std::uint8_t, 32> sha256{};
  std::uint64_t size = 0;  // of those bytes
  std::filesystem::path path;
  std::filesystem::path own_folder;  // a folder made for it (removed with it), or empty
};

// Where the package goes: `file` is made O_EXCL|O_NOFOLLOW 0600 in `folder`; when
// `fresh_folder`, `folder` is a new 0700 folder made for it under it.
struct DownloadPlace {
  std::filesystem::path folder;
  bool fresh_folder = false;
  std::string file_name;
};

// Downloads the package of `manifest` into a new private file, hashing it as it is written,
// and checks its minisign signature with `pubkey` through the descriptor that wrote it. The
// trusted comment is checked first (`check_signed_release`), and a signed version at or below
// `running` (when given) is refused, so nothing is fetched for a package that cannot be taken.
// Any failure removes the file (and its folder).
UpdaterResult<VerifiedPackage> download_verified(const ReleaseManifest& manifest, std::string_view pubkey,
                                                 const DownloadPlace& place, const net::Client& client,
                                                 std::string_view running = {});
// Removes the package's file and its own folder.
void discard_package(VerifiedPackage& package);

// ----- install ----------------------------------------------------------------------------

// Replaces the image at `target` by the verified package: the old image's mode, flushed,
// renamed over it, the folder flushed. `step` (tests) is told each step's name before it runs.
UpdaterResult<std::monostate> replace_appimage(VerifiedPackage& package, const std::filesystem::path& target,
                                               const std::function<void(std::string_view)>& step = {});

// The root side's program: beside this one.
std::filesystem::path deb_helper_path();

// Installs a .deb with the administrator's consent: `pkexec` running the root side `helper`
// with apt-get's path, the verified SHA-256 and the package's path (pkexec and apt-get found
// on `path_list`, or PATH when none), waited for. The root side copies the package where the
// user cannot reach it and installs the copy only when its hash is the verified one.
UpdaterResult<std::monostate> install_deb(const VerifiedPackage& package, const std::filesystem::path& helper,
                                          const std::optional<std::string>& path_list = std::nullopt);

}  // namespace vt::account
