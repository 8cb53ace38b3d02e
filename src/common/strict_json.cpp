/*
 * Reads a small regular file whole and parses its text as strict JSON into a document that also
 * lists repeated members. A byte-order mark or a NUL is refused before the parser runs. The parser
 * then drives a builder through events, and the builder keeps a stack of open containers to know
 * where the next value belongs. A callback that returns false ends the parse, and what the builder
 * noted by then decides which error is reported.
 */
#include "common/strict_json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace vt::json {
namespace {

class Builder final : public nlohmann::json_sax<Json> {
 public:
  explicit Builder(Document& doc) : doc_(doc) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    // A key arrives only inside an open object, so the stack is not empty here.
    Frame& f = stack_.back();
    f.key = k;
    // Asked before the value arrives, since placing the value creates the member. For
    // {"a":1,"a":2} the second key finds the first, "/a" is recorded, and the slot is then
    // overwritten with 2.
    if (f.value->contains(k)) doc_.repeated.insert(f.pointer + "/" + pointer_token(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // The parser quotes the bytes it stopped at; keep the text printable ASCII so that the
    // error can be logged or answered as JSON whatever the input held.
    for (const char* p = e.what(); *p; ++p) {
      auto c = static_cast<unsigned char>(*p);
      error_ += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return false;
  }
  const std::string& error() const { return error_; }
  bool too_deep() const { return too_deep_; }

 private:
  // A container still open. The raw pointer stays good because a parent gains no element while its
  // child is open, so no array moves its items under a frame.
  struct Frame {
    Json* value;
    std::string pointer;
    std::string key;
  };

  // Places a value where the parser stands; answers where it went.
  Json* place(Json v, std::string* pointer) {
    if (stack_.empty()) {
      doc_.value = std::move(v);
      *pointer = "";
      return &doc_.value;
    }
    Frame& f = stack_.back();
    if (f.value->is_object()) {
      *pointer = f.pointer + "/" + pointer_token(f.key);
      Json& slot = (*f.value)[f.key];
      slot = std::move(v);
      return &slot;
    }
    *pointer = f.pointer + "/" + std::to_string(f.value->size());
    f.value->push_back(std::move(v));
    return &f.value->back();
  }
  bool put(Json v) {
    std::string p;
    place(std::move(v), &p);
    return true;
  }
  bool open(Json v) {
    // Counts the containers already open: the 128th finds 127 and passes, the 129th finds 128 and
    // ends the parse.
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    std::string p;
    Json* where = place(std::move(v), &p);
    stack_.push_back({where, p, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Document& doc_;
  std::vector<Frame> stack_;
  std::string error_;
  bool too_deep_ = false;
};

}  // namespace

// Works one character at a time, so the "~" written for a "/" is not escaped again: "a/b~c"
// becomes "a~1b~0c".
std::string pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

Result<Document> parse_strict(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return err("invalid: a byte-order mark is not JSON");
  // The parser takes a NUL byte for the end of input, which would hide whatever follows it; a
  // NUL is never valid anywhere in JSON text (inside a string it must be escaped).
  if (text.find('\0') != std::string_view::npos) return err("invalid: a NUL byte is not JSON");
  Document doc;
  Builder builder(doc);
  // The last two arguments make text after the value an error and keep comments from being
  // skipped.
  bool ok = Json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true, false);
  // Asked first: refusing a container stops the parser without a call to parse_error, so the error
  // text would be empty and the answer a plain "not JSON".
  if (builder.too_deep()) return err("invalid: nested deeper than 128 levels");
  if (!ok) return err("invalid: " + (builder.error().empty() ? std::string("not JSON") : builder.error()));
  return doc;
}

Result<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return err("not_found: no such file");
    return err("cannot open the file (os error " + std::to_string(e) + ")");
  }
  // Closes the descriptor on every return below, the early errors included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err("cannot look at the file");
  if (S_ISDIR(st.st_mode)) return err("a folder, not a file");
  if (!S_ISREG(st.st_mode)) return err("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return err("larger than " + std::to_string(limit) + " bytes");
  std::string text;
  // One byte more than the file holds, so that its end shows without growing the buffer: for 10
  // bytes the first read can fill 10 of 11, and the next one answers 0.
  text.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      // It grew since the look: read on, up to the limit.
      if (text.size() > limit) return err("larger than " + std::to_string(limit) + " bytes");
      // Growth stops at one byte past the limit. If that byte fills too, the check above reports
      // the file as too large; without it, a file of exactly the limit would look the same as a
      // longer one.
      text.resize(std::min(text.size() * 2 + 4096, limit + 1));
    }
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err("cannot read the file");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return err("larger than " + std::to_string(limit) + " bytes");
  text.resize(got);
  return text;
}

Result<Document> read_strict_file(const std::filesystem::path& path) {
  auto text = read_small_file(path);
  if (!text) return std::move(text).take_error();
  return parse_strict(*text);
}

}  // namespace vt::json
