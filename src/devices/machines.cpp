/*
 * Relays a page's request to a machine, and stores, looks for and deletes the keys such a request
 * can carry. Each command asks suite_gate before it touches the network or the store, and stops at
 * the first check that fails. For a request, the path is judged and the host resolved before the
 * headers are built, and lan_exchange comes last. The key commands and the key placeholder all go
 * through machine_key_entry, so one id rule covers every use of the store. The members of Machines
 * are const here, so the commands replace none of them.
 */
#include "devices/machines.h"

#include <array>
#include <vector>

#include "common/strict_json.h"
#include "common/text.h"
#include "common/wipe.h"
#include "shell/raw_body.h"

namespace vt::devices {
namespace {

// "Host" is not among these, so a page cannot add a second one to the header vt_machine_request
// writes.
constexpr std::array<std::string_view, 5> kAllowedHeaders = {"content-type", "x-api-key", "print-after-upload",
                                                             "overwrite", "accept"};
constexpr std::string_view kNotUploadPath = "not_allowed: that is not a machine upload path";
constexpr std::string_view kKeyPlaceholder = "{{key}}";

// A control character: below 0x20, or 0x7F to 0x9F (also as the two bytes of UTF-8 C1 controls).
bool holds_control(std::string_view v) {
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < v.size()) {
      const auto next = static_cast<unsigned char>(v[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool allowed_header(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  for (auto h : kAllowedHeaders)
    if (lower == h) return true;
  return false;
}

// Header values that held a stored key are wiped once the request is done.
struct SentHeaders {
  net::Request request;
  // Indexes into request.headers, read by the destructor. Headers may only be added at the end
  // once one is recorded, or the wrong value would be wiped.
  std::vector<std::size_t> secret_at;
  ~SentHeaders() {
    for (auto i : secret_at) wipe_secret(request.headers[i].second);
  }
};

}  // namespace

Status suite_gate(bool suite) {
  if (!suite) return err("off: not the suite");
  return {};
}

bool machine_id_ok(std::string_view id) {
  // The size test comes first, so front() is never called on an empty id.
  if (id.size() < 3 || id.size() > 41 || id.front() == '-') return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

Result<platform::CredentialKey> machine_key_entry(std::string_view id) {
  if (!machine_id_ok(id)) return err("bad machine id");
  return platform::CredentialKey{kMachineKeysService, std::string(id)};
}

bool machine_key_ok(std::string_view key) {
  if (key.empty() || key.size() > 200) return false;
  for (char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    // No space, line break or non-ASCII byte gets through, so a key accepted here also passes
    // holds_control when a request uses it.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

shell::CommandResult vt_machine_request(Machines& machines, bool suite, const shell::Call& call) {
  if (auto gate = suite_gate(suite); !gate) return err(gate.error());
  std::string method = shell::take_header(call, "x-vt-method", false).value_or("GET");
  // Methods are compared in upper case, so "post" is accepted and sent as "POST".
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (method != "GET" && method != "POST" && method != "PUT") return err("not_allowed: GET, POST and PUT only");

  auto url_text = shell::take_header(call, "x-vt-url", false);
  if (!url_text) return err("missing url");
  auto url = split_local_url(*url_text);
  if (!url) return err(url.error());
  // Judged before the host is resolved, so a refused path causes no name lookup.
  if (!machine_path_allowed(url->target)) return err(std::string(kNotUploadPath));
  auto target = resolve_local_target(*url, machines.resolve);
  if (!target) return err(target.error());

  shell::Json page_headers = shell::Json::object();
  if (auto raw = shell::take_header(call, "x-vt-headers", false)) {
    auto doc = json::parse_strict(*raw);
    if (!doc || !doc->value.is_object()) return err("bad headers");
    page_headers = std::move(doc->value);
  }

  Bytes body = shell::body_bytes(call).value_or(Bytes{});
  if (body.size() > kMachineUploadCap) return err("size: over 256 MB");
  const std::string machine = shell::take_header(call, "x-vt-machine", false).value_or("");

  // Declared before any key is read, so its destructor covers the early returns in the loop as
  // well as the end of the exchange.
  SentHeaders sent{net::lan_request(method, target->url, target->checked_host), {}};
  net::Request& request = sent.request;
  request.only_given_headers = true;  // a machine gets "Host" and the page's headers alone
  request.headers.reserve(page_headers.size() + 1);  // a key is never left behind by a move
  request.headers.emplace_back("Host", host_header_value(*url));
  // The object's keys are held in the byte order of their names.
  for (const auto& [name, value] : page_headers.items()) {
    if (!allowed_header(name)) return err("not_allowed: header " + name);
    if (!value.is_string()) return err("bad header value");
    std::string text = value.get<std::string>();
    bool secret = false;
    // Only a value that is exactly the placeholder is replaced; "Bearer {{key}}" goes out as
    // written. The machine id is checked only here, so a request without the placeholder needs
    // none.
    if (text == kKeyPlaceholder) {
      auto entry = machine_key_entry(machine);
      if (!entry) return err(entry.error());
      auto read = machines.store->read(*entry);
      if (read.error || !read.secret) continue;  // no stored key: the header is left out
      text = std::move(*read.secret);
      secret = true;
    }
    // A stored key is tested like the page's own values. It is not yet in the request at this
    // point, so the destructor of SentHeaders would miss it and it is wiped here.
    if (holds_control(text)) {
      if (secret) wipe_secret(text);
      return err("bad header value");
    }
    // The size before adding is the index the header will get: with only "Host" present, that is
    // 1.
    if (secret) sent.secret_at.push_back(request.headers.size());
    request.headers.emplace_back(name, std::move(text));
  }
  // A body sent along with GET is dropped, though it was still held to the size cap above.
  if (method != "GET") request.body = std::string(body.begin(), body.end());
  return lan_exchange(request, machines.timeout, kMachineBodyCap, &content_type_headers, call.size_ahead);
}

shell::CommandResult vt_machine_key_set(Machines& machines, bool suite, std::string_view window, const std::string& id,
                                        std::string key) {
  // Stands ahead of the first check, so its scope takes in the refusals as well as the successful
  // write.
  WipedSecret wiped(key);
  if (auto gate = suite_gate(suite); !gate) return err(gate.error());
  if (window != "main") return err("not_allowed: keys are set in Brevan's own window");
  if (!machine_key_ok(key)) return err("bad key");
  auto entry = machine_key_entry(id);
  if (!entry) return err(entry.error());
  if (auto failure = machines.store->write(*entry, key)) return err(platform::credential_key_error_text(*failure));
  return shell::Json(nullptr);
}

shell::CommandResult vt_machine_key_has(Machines& machines, bool suite, const std::string& id) {
  if (auto gate = suite_gate(suite); !gate) return err(gate.error());
  auto entry = machine_key_entry(id);
  if (!entry) return err(entry.error());
  auto read = machines.store->read(*entry);
  // A store that cannot be read answers false, the same as a key that is not there. The caller
  // gets this yes or no alone, and the copy that was read is wiped.
  const bool stored = !read.error && read.secret.has_value();
  if (read.secret) wipe_secret(*read.secret);
  return shell::Json(stored);
}

shell::CommandResult vt_machine_key_forget(Machines& machines, bool suite, const std::string& id) {
  if (auto gate = suite_gate(suite); !gate) return err(gate.error());
  auto entry = machine_key_entry(id);
  if (!entry) return err(entry.error());
  (void)machines.store->remove(*entry);  // a key that is not there is no failure
  return shell::Json(nullptr);
}

}  // namespace vt::devices
