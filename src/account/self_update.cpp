/*
 * Finds a newer release, downloads and verifies its package, and installs it as an AppImage or
 * through the Debian installer. check_feed fetches the manifest and compares versions;
 * download_verified then checks the manifest's signature, streams the package into a new file
 * while ArrivalHasher digests it, and returns a VerifiedPackage with path, open descriptor, size
 * and SHA-256. That package goes to replace_appimage or install_deb, and discard_package removes
 * what is left of it. Failures travel as an UpdaterFailure, whose kind update_error_category turns
 * into the leading word of a text.
 */
#include "account/self_update.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>
#include <cerrno>
#include <memory>
#include <cstring>
#include <system_error>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/strict_json.h"
#include "common/text.h"
#include "common/thread_name.h"
#include "files/atomic_write.h"
#include "platform/deb_install/protocol.h"
#include "platform/process.h"
#include "shell/app_config.h"
#include "shell/raw_body.h"

namespace vt::account {
namespace {

using K = UpdaterFailureKind;

UpdaterFailure fail(K kind, std::string message) { return UpdaterFailure{kind, std::move(message)}; }

std::string errno_text(int e) { return std::generic_category().message(e); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// Keeps empty pieces: "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// valid_identifiers and parse_semver rely on this to refuse missing parts.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

std::optional<std::uint64_t> numeric_part(std::string_view s) {
  // Nineteen digits at most, since the largest such number is below 2^64 and the sum cannot
  // overflow. "0" passes, "01" does not.
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// The flag is set for pre-release identifiers, where "01" is refused but "0" and "0a" pass. Build
// metadata leaves it off, so "01" is fine there.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  for (auto id : split(s, '.')) {
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ident_char(c)) return false;
    if (numeric_no_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// The lines of a text file, without their line ends ("\n" or "\r\n"); a final line end adds
// no empty line.
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Ends the loop for a last line without a line end; nl + 1 would wrap to 0 there and the text
    // would stop shrinking.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::optional<Bytes> b64(std::string_view text) { return shell::base64_decode_strict(text); }

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<MinisignKey> key_from_line(std::string_view line) {
  auto raw = b64(line);
  // The decoded line is 2 + 8 + 32 = 42 bytes: the letters "Ed", the key id and the Ed25519 public
  // key.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
  MinisignKey k{};
  std::memcpy(k.id, raw->data() + 2, 8);
  std::memcpy(k.key, raw->data() + 10, 32);
  return k;
}

bool sodium_ready() {
  // The static runs sodium_init once, even with several threads arriving together. It returns 1
  // when the library was already set up, hence the test for 0 or more.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The second signature covers the 64 bytes of the first followed by the trusted comment, which
// ties the two together: a comment taken from another signature file does not verify here.
bool verify_global(const MinisignKey& key, const MinisignSignature& sig) {
  std::string signed_part(reinterpret_cast<const char*>(sig.sig), 64);
  signed_part += sig.trusted_comment;
  return crypto_sign_verify_detached(sig.global_sig, reinterpret_cast<const unsigned char*>(signed_part.data()),
                                     signed_part.size(), key.key) == 0;
}

const json::Json* member(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A text member: absent is fine (nullptr), any other type refuses the manifest.
bool doc_text_member(const json::Document& doc, const json::Json& obj, const std::string& at, const char* key,
                 std::optional<std::string>& into) {
  const json::Json* v = member(obj, key);
  if (!v) return true;
  // `at` is the JSON pointer of the enclosing object, empty for the top level, so the path reads
  // "/url" or "/platforms/linux-x86_64/url". A repeated member is refused because it would be
  // unclear which value counts.
  if (!v->is_string() || doc.is_repeated(at + "/" + key)) return false;
  into = v->get<std::string>();
  return true;
}

struct PackageEntry {
  std::optional<std::string> url, signature;
};

UpdaterResult<std::optional<PackageEntry>> package_entry(const json::Document& doc, const json::Json& obj,
                                                         const std::string& at) {
  PackageEntry e;
  if (!doc_text_member(doc, obj, at, "url", e.url) || !doc_text_member(doc, obj, at, "signature", e.signature))
    return fail(K::Feed, "the release manifest's package entry is not valid");
  // There are three outcomes: a failure, an entry, or an empty optional when neither member is
  // there. The empty one lets read_manifest look further, while half an entry is an error.
  if (!e.url && !e.signature) return std::optional<PackageEntry>();
  if (!e.url) return fail(K::Feed, "the release manifest names a signature without a package address");
  if (!e.signature) return fail(K::Feed, "the release manifest names a package without its signature");
  return std::optional<PackageEntry>(std::move(e));
}

// Hashes the package's bytes as they arrive: BLAKE2b-512 for the prehashed signature, SHA-256
// for the installer's side, both through OpenSSL (its BLAKE2b runs about 1.6 times libsodium's
// here). Either digest alone runs about as fast as a local transfer, so the
// transfer's thread only copies each piece into a small ring of blocks, touched once, and one
// thread per digest takes the blocks in order. Nothing reads the file back, so the digests cover
// exactly the bytes handed to write(), once each. Should a thread not start, the transfer's
// thread hashes the pieces itself.
class ArrivalHasher {
 public:
  // The digest contexts are ready before the threads start, because drain uses them at once. A
  // context that could not be set up is not reported here; its flag stays false and finish()
  // returns false.
  ArrivalHasher() : blake_(EVP_MD_CTX_new()), sha_(EVP_MD_CTX_new()) {
    blake_ok_ = blake_ && EVP_DigestInit_ex(blake_.get(), EVP_blake2b512(), nullptr) == 1;
    ok_ = sha_ && EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr) == 1;
    try {
      for (auto& b : ring_) b.resize(kBlock);
      blake_thread_ = std::thread([this] { drain(blake_done_, "vt-update-b2b"); });
      sha_thread_ = std::thread([this] { drain(sha_done_, "vt-update-sha"); });
    } catch (const std::exception&) {
      // Reached when a block could not be allocated or a thread did not start. A thread that is
      // already running must be joined first, since hashing inline would use the same context.
      // Nothing has been published yet, so no bytes are lost.
      stop();
      inline_ = true;
    }
  }
  ~ArrivalHasher() { stop(); }
  ArrivalHasher(const ArrivalHasher&) = delete;
  ArrivalHasher& operator=(const ArrivalHasher&) = delete;

  // Meant for one calling thread, as fill_ and hashed_ change without the lock. With an empty
  // ring, a piece of 600 KiB fills and publishes two blocks of 256 KiB and leaves 88 KiB in a
  // third.
  void add(const char* data, std::size_t size) {
    hashed_ += size;
    if (inline_) {
      hash_blake(data, size);
      hash_sha(data, size);
      return;
    }
    while (size > 0) {
      // Waiting is needed just at the start of a block; a block begun stays with this thread until
      // publish().
      if (fill_ == 0) wait_for_free_block();
      auto& block = ring_[produced_ % kBlocks];
      const std::size_t n = std::min(size, kBlock - fill_);
      std::memcpy(block.data() + fill_, data, n);
      fill_ += n;
      data += n;
      size -= n;
      if (fill_ == kBlock) publish();
    }
  }
  std::uint64_t hashed() const { return hashed_; }

  // False when a digest could not be taken.
  bool finish(std::uint8_t (&digest)[64], std::array<std::uint8_t, 32>& sha256) {
    // The last, partly filled block goes out before stop(), which lets both threads finish what is
    // queued and joins them. After that the contexts and flags can be used here without a lock.
    // Call it once, since it finalizes both digests.
    if (fill_ > 0) publish();
    stop();
    unsigned int n = 0;
    blake_ok_ = blake_ok_ && EVP_DigestFinal_ex(blake_.get(), digest, &n) == 1 && n == sizeof digest;
    ok_ = ok_ && EVP_DigestFinal_ex(sha_.get(), sha256.data(), &n) == 1 && n == sha256.size();
    return blake_ok_ && ok_;
  }

 private:
  // Sixteen blocks of 256 KiB make 4 MiB of buffer, which bounds how far the transfer can run
  // ahead of the hashing.
  static constexpr std::size_t kBlock = 256 << 10;
  static constexpr std::uint64_t kBlocks = 16;

  void hash_blake(const char* p, std::size_t n) {
    blake_ok_ = blake_ok_ && EVP_DigestUpdate(blake_.get(), p, n) == 1;
  }
  void hash_sha(const char* p, std::size_t n) { ok_ = ok_ && EVP_DigestUpdate(sha_.get(), p, n) == 1; }

  void wait_for_free_block() {
    std::unique_lock lock(mu_);
    // The slower digest decides. With 20 blocks produced and 4 done by the slower one, the
    // difference is 16 and the transfer waits; at 5 done it is 15 and slot 20 % 16 = 4 is free
    // again.
    freed_.wait(lock, [&] { return produced_ - std::min(blake_done_, sha_done_) < kBlocks; });
  }
  void publish() {
    {
      std::lock_guard lock(mu_);
      // Size and count change together under the lock, so a thread that sees the new count also
      // sees the block's size and the bytes copied before it.
      sizes_[produced_ % kBlocks] = fill_;
      ++produced_;
    }
    fill_ = 0;
    ready_.notify_all();
  }
  // Each digest's thread: the blocks in the order they were published, until the last.
  void drain(std::uint64_t& done, const char* name) {
    set_thread_name(name);
    // The counter passed in also tells which digest this thread takes, by its address.
    const bool blake = &done == &blake_done_;
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return done < produced_ || closed_; });
      // Being woken with nothing left means the ring is closed. Blocks published before the close
      // are still hashed, because the wait ends for them too.
      if (done == produced_) return;
      const std::uint64_t at = done;
      const std::size_t size = sizes_[at % kBlocks];
      // Hashing runs without the lock, so the transfer and the other digest go on meanwhile. The
      // block cannot be refilled under it, as `done` moves on only afterwards.
      lock.unlock();
      const char* p = ring_[at % kBlocks].data();
      if (blake) hash_blake(p, size); else hash_sha(p, size);
      lock.lock();
      ++done;
      freed_.notify_all();
    }
  }
  // May run twice, from finish() and then the destructor, because a joined thread is no longer
  // joinable. closed_ is set under the lock so that a thread between its test and its sleep does
  // not miss the wake-up.
  void stop() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
    if (blake_thread_.joinable()) blake_thread_.join();
    if (sha_thread_.joinable()) sha_thread_.join();
  }

  struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, MdFree> blake_, sha_;
  bool blake_ok_ = false;  // each digest's flag is its thread's own until it is joined
  bool ok_ = false;
  bool inline_ = false;
  // Bytes handed to add(), which download_verified compares with the bytes written to the file.
  std::uint64_t hashed_ = 0;

  std::array<std::vector<char>, kBlocks> ring_;
  // How much of each slot is filled, needed because the last block may be short.
  std::array<std::size_t, kBlocks> sizes_{};
  std::size_t fill_ = 0;  // bytes in the block being filled
  std::mutex mu_;
  std::condition_variable ready_, freed_;
  // Running totals under mu_ that are not wrapped to the ring; the slot is the total modulo
  // kBlocks.
  std::uint64_t produced_ = 0, blake_done_ = 0, sha_done_ = 0;
  bool closed_ = false;
  std::thread blake_thread_, sha_thread_;
};

}  // namespace

// Puts the kind's word before the message: K::Network with "timed out" becomes "network: timed
// out".
std::string update_error_category(const UpdaterFailure& failure) {
  const char* code = "install";
  switch (failure.kind) {
    case K::Feed: code = "feed"; break;
    case K::NoBuild: code = "no_build"; break;
    case K::Network: code = "network"; break;
    case K::Signature: code = "signature"; break;
    case K::Install: code = "install"; break;
  }
  return std::string(code) + ": " + failure.message;
}

// ----- versions ---------------------------------------------------------------------------

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  // Build metadata comes off first because it may hold a dash: "1.2.3+a-b" has no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    if (!valid_identifiers(build, false)) return std::nullopt;
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // The first dash starts the pre-release and later ones belong to it, so "1.2.3-rc-1.2" yields
  // the identifiers "rc-1" and "2".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    std::string_view pre = rest.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return std::nullopt;
    for (auto id : split(pre, '.')) v.pre.emplace_back(id);
    rest = rest.substr(0, dash);
  }
  auto parts = split(rest, '.');
  if (parts.size() != 3) return std::nullopt;
  auto major = numeric_part(parts[0]), minor = numeric_part(parts[1]), patch = numeric_part(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Gives -1, 0 or 1. Build metadata is not compared, so 1.0.0+a and 1.0.0+b are equal and neither
// is an update of the other.
int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A release ranks above any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  // Identifiers are compared in pairs until two differ. For 1.0.0-rc.2 and 1.0.0-rc.10 "rc" ties,
  // then one digit against two gives -1.
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      // Equal-length digit runs compare as text; a longer one (no leading zeros) is larger.
      if (int c = cmp(x.size(), y.size())) return c;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // When the shared identifiers tie, the longer list ranks higher: 1.0.0-rc is below 1.0.0-rc.1.
  return cmp(a.pre.size(), b.pre.size());
}

// ----- the manifest -----------------------------------------------------------------------

std::vector<std::string> manifest_targets(std::string_view arch, std::string_view edition) {
  std::vector<std::string> out;
  const std::string base = "linux-" + std::string(arch);
  // The order is the order of preference, as read_manifest takes the first target with a package.
  // "x86_64" and "deb" give "linux-x86_64-deb", then "linux-x86_64". The plain name is added in
  // either case, so the list is not empty.
  if (!edition.empty()) out.push_back(base + "-" + std::string(edition));
  out.push_back(base);
  return out;
}

// Takes the package from the first target that has one, and from the top level when none does.
// `targets` must not be empty, because the no-build message names its first element.
UpdaterResult<ReleaseManifest> read_manifest(std::string_view text, const std::vector<std::string>& targets) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->value.is_object()) return fail(K::Feed, "the release manifest is not valid JSON");
  const json::Json& top = doc->value;
  std::optional<std::string> version, name, notes, pub_date;
  if (!doc_text_member(*doc, top, "", "version", version) || !doc_text_member(*doc, top, "", "name", name) ||
      !doc_text_member(*doc, top, "", "notes", notes) || !doc_text_member(*doc, top, "", "pub_date", pub_date))
    return fail(K::Feed, "the release manifest is not valid");
  ReleaseManifest m;
  if (version) m.version = *version;
  else if (name) m.version = *name;
  else return fail(K::Feed, "the release manifest names no version");
  // check_feed relies on this test: it parses the version again and uses the result without
  // looking.
  if (!parse_semver(m.version)) return fail(K::Feed, "the manifest's version is not a valid semantic version");
  m.notes = notes.value_or("");
  m.pub_date = pub_date.value_or("");

  std::optional<PackageEntry> chosen;
  if (const json::Json* platforms = member(top, "platforms")) {
    if (!platforms->is_object() || doc->is_repeated("/platforms"))
      return fail(K::Feed, "the release manifest's platforms are not valid");
    for (const auto& target : targets) {
      const json::Json* entry = member(*platforms, target.c_str());
      if (!entry) continue;
      const std::string at = "/platforms/" + json::pointer_token(target);
      if (!entry->is_object() || doc->is_repeated(at))
        return fail(K::Feed, "the release manifest's entry for " + target + " is not valid");
      auto e = package_entry(*doc, *entry, at);
      // A broken entry fails the whole manifest instead of falling through to a less specific
      // target.
      if (!e) return e.failure();
      // An entry with neither address nor signature counts as absent, and the loop goes on to the
      // next target.
      if (*e) {
        chosen = std::move(**e);
        break;
      }
    }
  }
  if (!chosen) {
    auto e = package_entry(*doc, top, "");
    if (!e) return e.failure();
    chosen = std::move(*e);
  }
  if (!chosen) return fail(K::NoBuild, "the release manifest has no package for " + targets.front());
  auto parts = net::parse_url(*chosen->url);
  if (!parts) return fail(K::Feed, "the package address is not a valid URL");
  if (parts->scheme != "https") return fail(K::Feed, "the package address is not https");
  m.url = std::move(*chosen->url);
  m.signature = std::move(*chosen->signature);
  return m;
}

// ----- minisign ---------------------------------------------------------------------------

std::optional<MinisignKey> read_minisign_key(std::string_view pubkey) {
  pubkey = trim_ascii(pubkey);
  // The key line on its own, as minisign prints it after -P.
  if (auto k = key_from_line(pubkey)) return k;
  // Otherwise the text is taken as the base64 of a whole key file, that is, a comment line
  // followed by the key line.
  auto file = b64(pubkey);
  if (!file) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  auto lines = text_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) return std::nullopt;
  return key_from_line(lines[1]);
}

// The text is the base64 of a whole signature file of four lines: an untrusted comment, the
// signature, the trusted comment, and the global signature over the two before it.
std::optional<MinisignSignature> read_minisign_signature(std::string_view signature) {
  auto file = b64(trim_ascii(signature));
  if (!file) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  auto lines = text_lines(text);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted))
    return std::nullopt;
  auto sig = b64(lines[1]);
  auto global = b64(lines[3]);
  // The signature line holds 2 + 8 + 64 = 74 bytes: the algorithm letters, the key id and the
  // signature.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return std::nullopt;
  MinisignSignature s{};
  if ((*sig)[0] != 'E') return std::nullopt;
  // "ED" signs the BLAKE2b-512 hash of the file, "Ed" the file's bytes themselves. The flag
  // decides how download_verified checks the package.
  if ((*sig)[1] == 'D') s.prehashed = true;
  else if ((*sig)[1] != 'd') return std::nullopt;
  std::memcpy(s.id, sig->data() + 2, 8);
  std::memcpy(s.sig, sig->data() + 10, 64);
  // Stored without its prefix and line end, because that is the text the global signature covers.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(s.global_sig, global->data(), 64);
  return s;
}

bool minisign_verify(const MinisignKey& key, const MinisignSignature& sig, std::span<const std::uint8_t> message) {
  // The id merely tells that another key was used; the proof is in the two signatures checked
  // after it.
  if (!sodium_ready() || std::memcmp(key.id, sig.id, 8) != 0) return false;
  if (sig.prehashed) {
    std::uint8_t hash[64];
    // With 64 bytes of output and no key this is plain BLAKE2b-512, the digest ArrivalHasher also
    // takes.
    crypto_generichash(hash, sizeof hash, message.data(), message.size(), nullptr, 0);
    return minisign_verify_prehashed(key, sig, hash);
  }
  if (crypto_sign_verify_detached(sig.sig, message.data(), message.size(), key.key) != 0) return false;
  return verify_global(key, sig);
}

bool minisign_verify_prehashed(const MinisignKey& key, const MinisignSignature& sig, const std::uint8_t (&hash)[64]) {
  // A signature of the older form is refused here, since its signature covers the message and not
  // a hash of it.
  if (!sodium_ready() || !sig.prehashed || std::memcmp(key.id, sig.id, 8) != 0) return false;
  if (crypto_sign_verify_detached(sig.sig, hash, 64, key.key) != 0) return false;
  return verify_global(key, sig);
}

// Splits at spaces and tabs, skips words without a colon and cuts the others at their first one:
// "signed timestamp:17 file:a:b" gives timestamp "17" and file "a:b". A repeated name gives no
// result, because the two values could disagree.
std::optional<std::vector<std::pair<std::string, std::string>>> trusted_fields(std::string_view comment) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i < comment.size()) {
    if (comment[i] == ' ' || comment[i] == '\t') {
      ++i;
      continue;
    }
    std::size_t end = comment.find_first_of(" \t", i);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view word = comment.substr(i, end - i);
    i = end;
    auto colon = word.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(word.substr(0, colon));
    for (const auto& [k, v] : out)
      if (k == key) return std::nullopt;
    out.emplace_back(std::move(key), std::string(word.substr(colon + 1)));
  }
  return out;
}

std::string package_file_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    url.remove_prefix(sep + 3);
    auto slash = url.find('/');
    // An address with a host but no path has no file name, and the result is empty.
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  std::string_view last = url.substr(url.rfind('/') == std::string_view::npos ? 0 : url.rfind('/') + 1);
  // Decoding comes after the last segment is cut out, so an encoded slash does not split the name.
  // A segment that cannot be decoded is used as it stands.
  auto decoded = text::percent_decode(last);
  return decoded ? *decoded : std::string(last);
}

// The manifest itself carries no signature, so its version is tied to the signed comment here;
// otherwise an old signed package could be offered under a newer number. The versions are compared
// as text and must match exactly. The file name is compared when the comment gives one.
std::optional<UpdaterFailure> check_signed_release(const MinisignSignature& sig, const ReleaseManifest& manifest) {
  auto fields = trusted_fields(sig.trusted_comment);
  if (!fields) return fail(K::Signature, "the signature's trusted comment names a field twice");
  auto find = [&](std::string_view key) -> const std::string* {
    for (const auto& [k, v] : *fields)
      if (k == key) return &v;
    return nullptr;
  };
  const std::string* version = find("version");
  if (!version) return fail(K::Signature, "the signature names no version");
  if (*version != manifest.version)
    return fail(K::Signature, "the signature names version " + *version + ", the manifest " + manifest.version);
  if (const std::string* file = find("file"); file && *file != package_file_name(manifest.url))
    return fail(K::Signature, "the signature was made for another file (" + *file + ")");
  return std::nullopt;
}

// Needs nothing but the manifest and the key, so it can run before a download. It proves the
// comment and its tie to the signature; the package's bytes are not covered until
// download_verified has them.
std::optional<UpdaterFailure> check_release_signature(const ReleaseManifest& manifest, std::string_view pubkey) {
  if (!sodium_ready()) return fail(K::Install, "the signature library could not start");
  auto key = read_minisign_key(pubkey);
  if (!key) return fail(K::Signature, "the update key is not a valid minisign public key");
  auto sig = read_minisign_signature(manifest.signature);
  if (!sig) return fail(K::Signature, "the package signature is not a valid minisign signature");
  if (std::memcmp(key->id, sig->id, 8) != 0) return fail(K::Signature, "the package was signed with another key");
  // The trusted comment is read only once its own signature holds.
  if (!verify_global(*key, *sig))
    return fail(K::Signature, "the package's signature does not verify with the update key");
  return check_signed_release(*sig, manifest);
}

// ----- fetching ---------------------------------------------------------------------------

namespace {
std::string user_agent() { return "Veltrane-desktop/" + std::string(config::kVersion); }
}  // namespace

net::ClientOptions feed_client_options() {
  net::ClientOptions o;
  o.user_agent = user_agent();
  o.timeout = std::chrono::seconds(60);
  o.max_body = kManifestLimit;
  o.schemes = net::Schemes::HttpsOnly;
  o.max_redirects = 5;
  return o;
}

net::ClientOptions package_client_options() {
  // Starts from the feed's options, so the https limit, the redirect limit and the user agent
  // carry over.
  net::ClientOptions o = feed_client_options();
  o.max_body = static_cast<std::size_t>(kPackageLimit);
  // A large package on a slow line may take long; only a stalled one is given up.
  o.timeout = std::chrono::milliseconds(0);
  // Together with the next line: a transfer below 1024 bytes a second for 60 seconds is given up.
  o.low_speed_bytes = 1024;
  o.low_speed_time = std::chrono::seconds(60);
  o.buffer_size = 512 * 1024;  // libcurl's largest
  return o;
}

// Replaces each mark in turn: "feeds/{edition}.json" with "deb" gives "feeds/deb.json". The
// inserted text is not searched again, and an address without a mark comes back unchanged.
std::string feed_address(std::string_view endpoint, std::string_view edition) {
  std::string out;
  constexpr std::string_view kMark = "{edition}";
  while (true) {
    auto at = endpoint.find(kMark);
    out.append(endpoint.substr(0, at));
    if (at == std::string_view::npos) break;
    out.append(edition);
    endpoint.remove_prefix(at + kMark.size());
  }
  return out;
}

UpdaterResult<FeedCheck> check_feed(std::string_view endpoint, std::string_view edition, std::string_view arch,
                                    std::string_view running, const net::Client& client) {
  const std::string address = feed_address(endpoint, edition);
  auto parts = net::parse_url(address);
  if (address.empty() || !parts || parts->host.empty()) return fail(K::Feed, "bad endpoint address");
  if (parts->scheme != "https") return fail(K::Feed, "the feed address is not https");
  auto current = parse_semver(running);
  if (!current) return fail(K::Feed, "the running version is not a valid semantic version");

  net::Request req;
  req.url = address;
  req.headers = {{"Accept", "application/json"}};
  auto resp = client.send(req);
  // No answer counts as a network failure, while an answer with a status outside 200 to 299 is
  // blamed on the feed.
  if (!resp) return fail(K::Network, resp.error());
  if (resp->status < 200 || resp->status > 299)
    return fail(K::Feed, "the feed answered status " + std::to_string(resp->status));
  auto manifest = read_manifest(resp->body, manifest_targets(arch, edition));
  if (!manifest) return manifest.failure();
  FeedCheck out;
  // An equal or older version is no update. The manifest is handed out only along with an update.
  out.update = compare_semver(*parse_semver(manifest->version), *current) > 0;
  if (out.update) out.manifest = std::move(*manifest);
  return out;
}

// The file goes before the folder, because rmdir removes an empty folder only. Clearing both paths
// makes a second call harmless; own_folder stays empty when the folder was not made by the
// download.
void discard_package(VerifiedPackage& package) {
  if (!package.path.empty()) ::unlink(package.path.c_str());
  package.fd.reset();
  if (!package.own_folder.empty()) ::rmdir(package.own_folder.c_str());
  package.path.clear();
  package.own_folder.clear();
}

UpdaterResult<VerifiedPackage> download_verified(const ReleaseManifest& manifest, std::string_view pubkey,
                                                 const DownloadPlace& place, const net::Client& client,
                                                 std::string_view running) {
  // Runs before anything is created on disk or fetched. It also reads the key and the signature
  // once, which is why both are used below without a test.
  if (auto wrong = check_release_signature(manifest, pubkey)) return *wrong;
  auto key = read_minisign_key(pubkey);
  auto sig = read_minisign_signature(manifest.signature);
  // By now the manifest's version equals the signed one, so this compares the signed version with
  // the running one. An empty `running` skips the test.
  if (!running.empty()) {
    auto now = parse_semver(running);
    auto offered = parse_semver(manifest.version);
    if (!now || !offered || compare_semver(*offered, *now) <= 0)
      return fail(K::Signature,
                  "the signed version " + manifest.version + " is not newer than " + std::string(running));
  }

  VerifiedPackage pkg;
  std::filesystem::path folder = place.folder;
  if (place.fresh_folder) {
    if (auto made = files::make_private_folders(folder); !made)
      return fail(K::Install, "the download folder could not be made: " + made.error());
    // mkdtemp writes the chosen name over the X's, so tmpl has to be writable. The folder is noted
    // in pkg at once, so that discard_package can remove it after a later failure.
    std::string tmpl = (folder / ".vt-update-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return fail(K::Install, "the download folder could not be made: " + errno_text(errno));
    folder = tmpl;
    pkg.own_folder = folder;
  }
  pkg.path = folder / place.file_name;
  // O_EXCL makes the open fail on an existing name, a symbolic link included, instead of writing
  // through it. Read access is needed for the older signature form, which reads the file back
  // through this descriptor.
  pkg.fd.reset(::open(pkg.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!pkg.fd) {
    // errno is saved before the cleanup can change it. The path is cleared because the file there
    // was not made by this call and must not be removed; the fresh folder still is.
    int e = errno;
    pkg.path.clear();
    discard_package(pkg);
    return fail(K::Install, "the download file could not be made: " + errno_text(e));
  }

  std::optional<ArrivalHasher> hasher;
  if (sig->prehashed) hasher.emplace();
  std::uint64_t written = 0;
  // Holds the real reason when a callback ends the transfer; "stop" is just a signal to the
  // client. That is why it is tested before resp below.
  std::optional<UpdaterFailure> sink_failure;
  net::BodySink sink;
  sink.head = [&](long status, const net::HeaderList&) -> Status {
    if (status >= 200 && status <= 299) return {};
    sink_failure = fail(K::Network, "the download answered status " + std::to_string(status));
    return err("stop");
  };
  sink.data = [&](const char* data, std::size_t size) -> Status {
    // Hashed before the write: a piece that fails to be written fails the whole download.
    if (hasher) hasher->add(data, size);
    // write() may take fewer bytes than offered, so the loop goes on with the remainder; a call
    // interrupted by a signal is repeated.
    while (size > 0) {
      ssize_t n = ::write(pkg.fd.get(), data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        sink_failure = fail(K::Install, "the download could not be written: " + errno_text(errno));
        return err("stop");
      }
      data += n;
      size -= static_cast<std::size_t>(n);
      written += static_cast<std::uint64_t>(n);
    }
    return {};
  };
  net::Request req;
  req.url = manifest.url;
  auto resp = client.send(req, sink);
  auto give_up = [&](UpdaterFailure f) -> UpdaterResult<VerifiedPackage> {
    discard_package(pkg);
    return f;
  };
  if (sink_failure) return give_up(*sink_failure);
  if (!resp) return give_up(fail(K::Network, resp.error()));
  if (resp->status < 200 || resp->status > 299)
    return give_up(fail(K::Network, "the download answered status " + std::to_string(resp->status)));

  // The file must hold exactly the bytes that were hashed.
  struct stat st {};
  if ((hasher && hasher->hashed() != written) || ::fstat(pkg.fd.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != written)
    return give_up(fail(K::Install, "the download could not be read back"));
  bool good = false;
  if (sig->prehashed) {
    std::uint8_t digest[64];
    // Also fills in pkg.sha256, so both digests come from the same pass over the bytes.
    if (!hasher->finish(digest, pkg.sha256)) return give_up(fail(K::Install, "the download could not be read back"));
    good = minisign_verify_prehashed(*key, *sig, digest);
  } else {
    // The older form signs the bytes themselves: read back through the same descriptor into
    // memory of our own, so the bytes checked and the bytes hashed for the installer are one.
    std::vector<std::uint8_t> bytes;
    try {
      bytes.resize(static_cast<std::size_t>(written));
    } catch (const std::bad_alloc&) {
      return give_up(fail(K::Install, "the download does not fit in memory"));
    }
    std::size_t have = 0;
    while (have < bytes.size()) {
      ssize_t n = ::pread(pkg.fd.get(), bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
      if (n < 0 && errno == EINTR) continue;
      // Zero before the expected length means the file has become shorter, which is a failure like
      // a read error.
      if (n <= 0) return give_up(fail(K::Install, "the download could not be read back"));
      have += static_cast<std::size_t>(n);
    }
    good = minisign_verify(*key, *sig, bytes);
    crypto_hash_sha256(pkg.sha256.data(), bytes.data(), bytes.size());
  }
  if (!good) return give_up(fail(K::Signature, "the package's signature does not verify with the update key"));
  // Set on success only. install_deb passes it to the helper together with the SHA-256.
  pkg.size = written;
  return pkg;
}

// ----- install ----------------------------------------------------------------------------

UpdaterResult<std::monostate> replace_appimage(VerifiedPackage& package, const std::filesystem::path& target,
                                               const std::function<void(std::string_view)>& step) {
  // Names the coming step to an optional observer; an empty function is skipped.
  auto at = [&](std::string_view name) {
    if (step) step(name);
  };
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0)
    return fail(K::Install, "the running image could not be read: " + errno_text(errno));
  at("mode");
  // The download was created with mode 0600, so without this the new image could not be executed.
  // The mask keeps the permission bits and leaves out the file type.
  if (::fchmod(package.fd.get(), old.st_mode & 07777) != 0)
    return fail(K::Install, "the new image's mode could not be set: " + errno_text(errno));
  at("flush");
  // Must come before the rename, or a crash could leave the image's name on a file whose contents
  // had not reached the disk.
  if (::fsync(package.fd.get()) != 0)
    return fail(K::Install, "the new image could not be flushed: " + errno_text(errno));
  at("rename");
  // Within one file system the rename is atomic: the name leads to the old image or the new one,
  // with no gap between. Across file systems it fails and the old image stays, so the download has
  // to lie on the target's file system.
  if (::rename(package.path.c_str(), target.c_str()) != 0)
    return fail(K::Install, "the new image could not replace the old one: " + errno_text(errno));
  package.path.clear();  // it is the image now
  at("folder");
  UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the new name itself last through a power cut. A failure is ignored, because the new
  // image is already in place.
  if (dir) (void)::fsync(dir.get());
  at("done");
  return std::monostate{};
}

std::filesystem::path deb_helper_path() {
  std::error_code ec;
  // The link names the running executable, and the helper is expected in the same folder. When it
  // cannot be read, the bare program name is returned.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::path(deb_install::kProgramName);
  return self.parent_path() / deb_install::kProgramName;
}

// Looks for pkexec, apt-get and the helper first, so the consent window does not appear for an
// install that could not start.
UpdaterResult<std::monostate> install_deb(const VerifiedPackage& package, const std::filesystem::path& helper,
                                          const std::optional<std::string>& path_list) {
  auto find = [&](std::string_view name) {
    return path_list ? platform::find_program(name, *path_list) : platform::find_program(name);
  };
  auto pkexec = find("pkexec");
  if (!pkexec) return fail(K::Install, "the system's consent program pkexec was not found");
  auto apt = find("apt-get");
  if (!apt) return fail(K::Install, "the system's installer apt-get was not found");
  if (::access(helper.c_str(), X_OK) != 0) return fail(K::Install, "the update's install program was not found");
  if (::fsync(package.fd.get()) != 0) return fail(K::Install, "the package could not be flushed: " + errno_text(errno));
  // An absolute path, so it does not depend on the folder the helper runs in.
  const std::string path = std::filesystem::absolute(package.path).string();
  char hex[2 * 32 + 1];
  // The digest and size go to the helper on its command line, describing the bytes whose signature
  // was checked. 32 bytes make 64 hex digits, and the array has one more place for the terminator.
  sodium_bin2hex(hex, sizeof hex, package.sha256.data(), package.sha256.size());
  platform::SpawnOptions opts;
  opts.path_list = path_list;
  // The administrator may take long to answer; only a hung installer is ended.
  auto run = platform::run_and_wait({pkexec->string(), helper.string(), apt->string(), hex,
                                     std::to_string(package.size), path},
                                    std::chrono::hours(6), 1 << 16, opts);
  if (!run) return fail(K::Install, "the system's installer could not be started: " + run.error());
  // The helper's own exit code for a file that no longer matches; it gets a message of its own
  // because nothing was installed.
  if (run->exit_code == deb_install::kExitChanged)
    return fail(K::Install, "the package changed after it was verified; nothing was installed");
  // A refused consent ends up here too, as pkexec then exits with 126 or 127.
  if (run->exit_code != 0)
    return fail(K::Install, "the system did not install the update (exit " + std::to_string(run->exit_code) + ")");
  return std::monostate{};
}

}  // namespace vt::account
