#include "shell/shell_config.h"

#include <array>
#include <string>
#include <utility>

#include "common/strict_json.h"

namespace vt::shell {
namespace {

using json::Document;
using json::Json;

// Reads one record (an object by name, or an array by position) of a fixed key list. Each
// field reader answers false for a value of the wrong JSON type; a known key given twice or
// an array longer than the key list makes the record invalid; unknown keys are skipped.
class RecordReader {
 public:
  RecordReader(const Document& doc, const Json& value, std::string pointer)
      : doc_(doc), value_(value), pointer_(std::move(pointer)) {}

  template <std::size_t N, class Field>
  bool read(const std::array<std::string_view, N>& keys, Field&& field) const {
    if (value_.is_object()) {
      for (std::size_t i = 0; i < N; ++i) {
        std::string key(keys[i]);
        auto it = value_.find(key);
        if (it == value_.end()) continue;
        std::string at = pointer_ + "/" + key;
        if (doc_.is_repeated(at)) return false;
        if (!field(i, *it, at)) return false;
      }
      return true;
    }
    if (value_.is_array()) {
      if (value_.size() > N) return false;
      for (std::size_t i = 0; i < value_.size(); ++i) {
        if (!field(i, value_[i], pointer_ + "/" + std::to_string(i))) return false;
      }
      return true;
    }
    return false;
  }

 private:
  const Document& doc_;
  const Json& value_;
  std::string pointer_;
};

bool take_text(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool take_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool take_headers(const Json& v, std::map<std::string, std::string>& out) {
  if (!v.is_object()) return false;
  // The reader already kept the later value of a repeated name.
  std::map<std::string, std::string> headers;
  for (const auto& [k, item] : v.items()) {
    if (!item.is_string()) return false;
    headers[k] = item.get<std::string>();
  }
  out = std::move(headers);
  return true;
}

constexpr std::array<std::string_view, 5> kUpdateKeys = {"endpoint", "pubkey", "auto", "edition", "test"};
constexpr std::array<std::string_view, 9> kConfigKeys = {"app",     "name",    "version",  "headers", "suite",
                                                          "account", "store",   "portable", "updates"};

bool take_updates(const Document& doc, const Json& v, const std::string& at, std::optional<UpdateConfig>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  UpdateConfig u;
  bool ok = RecordReader(doc, v, at).read(kUpdateKeys, [&](std::size_t i, const Json& item, const std::string&) {
    switch (i) {
      case 0: return take_text(item, u.endpoint);
      case 1: return take_text(item, u.pubkey);
      case 2: return take_bool(item, u.auto_update);
      case 3: return take_text(item, u.edition);
      default: return take_bool(item, u.test);
    }
  });
  if (!ok) return false;
  out = std::move(u);
  return true;
}

ShellConfig config_from(const Document& d) {
  ShellConfig c;
  bool ok = RecordReader(d, d.value, "").read(kConfigKeys, [&](std::size_t i, const Json& item, const std::string& at) {
    switch (i) {
      case 0: return take_text(item, c.app);
      case 1: return take_text(item, c.name);
      case 2: return take_text(item, c.version);
      case 3: return take_headers(item, c.headers);
      case 4: return take_bool(item, c.suite);
      case 5:
        if (item.is_null()) {
          c.account.reset();
          return true;
        }
        if (!item.is_boolean()) return false;
        c.account = item.get<bool>();
        return true;
      case 6: return take_bool(item, c.store);
      case 7: return take_bool(item, c.portable);
      default: return take_updates(d, item, at, c.updates);
    }
  });
  if (!ok) return {};
  return c;
}

}  // namespace

ShellConfig parse_shell_config(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return {};
  return config_from(*doc);
}

ShellConfig read_shell_config(const std::filesystem::path& site_root) {
  // A trailing separator leaves an empty last component; the site folder is the one before it.
  std::filesystem::path site = site_root;
  while (!site.has_filename() && site.has_relative_path()) site = site.parent_path();
  // A root with no parent ("/", or a bare relative name) has no place for the file; reading
  // "/shell.json" or the working folder's would take settings from outside the edition.
  if (!site.has_relative_path() || !site.has_parent_path()) return {};
  auto doc = json::read_strict_file(site.parent_path() / "shell.json");
  if (!doc) return {};
  return config_from(*doc);
}

}  // namespace vt::shell
