#pragma once
// The frames of the direct page-call channel: a stream socket between the shell and the
// extension's page, handed over with the hello's answer. It carries calls of a page function
// from any shell thread to the web process's main loop and their answers back, without the
// shell's main loop or WebKit's messages in between. Header-only: the extension builds it too.
//
// A frame: payload length (4 bytes, little-endian), then the payload: a type byte, the call's
// id (8 bytes, little-endian), then the type's body.
//   Call     (shell -> page): name length (4 bytes), name, then the arguments as a JSON array.
//   Answered (page -> shell): the text the page gave its answer function.
//   NotTaken (page -> shell): nothing ran; empty body.
//   Gone     (page -> shell): taken, but no answer will come; empty body.
//   Invoke   (page -> shell): key, command and headers ("name\nvalue\n" each), each as a length
//            (4 bytes) and its bytes, then a raw flag (1 byte), then the body.
//   Reply    (shell -> page): the answer's kind (1 byte, as protocol.h's Kind up to Error), then
//            its bytes.
// Either side that reads a frame it cannot take (too long, unknown type, short) closes the
// channel; nothing after it is trusted. Neither side ever waits for the other's socket: what it
// does not take waits in an Outbox, bounded, for the socket to be writable.
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace vt::fast::channel {

enum class Type : std::uint8_t { Call = 1, Answered = 2, NotTaken = 3, Gone = 4, Invoke = 5, Reply = 6 };

// The longest invoke body that takes the channel; a longer one takes a message and an arena.
inline constexpr std::size_t kInvokeBodyMax = 8192;
// The longest answer that goes back as a Reply; a longer one goes as a message, in an arena.
inline constexpr std::size_t kReplyMax = std::size_t{64} << 10;
// The page's invokes on the channel not answered yet, in bytes, past which the page's end closes
// the channel. The page takes answers only from its main loop, and the shell stops reading a page
// that leaves its answers unread: more than this is a page that sends without taking, whose
// invokes would otherwise wait for good.
inline constexpr std::size_t kInvokesOwedMax = std::size_t{16} << 20;

// The longest payload either side takes or sends. A longer answer is sent as Gone.
inline constexpr std::size_t kFrameMax = std::size_t{64} << 20;
inline constexpr std::size_t kHeader = 4;
inline constexpr std::size_t kFixed = 1 + 8;  // type and id

struct Frame {
  Type type = Type::Gone;
  std::uint64_t id = 0;
  std::string name;  // Call: the function; Invoke: the command
  std::string text;  // Call: the arguments; Answered: the answer; Invoke: the body; Reply: the answer
  std::string key;        // Invoke only
  std::string headers;    // Invoke only
  bool raw = false;       // Invoke only
  std::uint8_t kind = 0;  // Reply only
};

namespace detail {
inline void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline std::uint64_t get_le(const char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// A frame's header, type and id, with room for the rest of its payload.
inline std::string start_frame(Type type, std::uint64_t id, std::size_t payload) {
  std::string out;
  out.reserve(kHeader + payload);
  put_le(out, payload, 4);
  out.push_back(static_cast<char>(type));
  put_le(out, id, 8);
  return out;
}
}  // namespace detail

// The frame's bytes; nothing when its payload would pass kFrameMax.
inline std::optional<std::string> encode(Type type, std::uint64_t id, std::string_view name, std::string_view text) {
  const bool call = type == Type::Call;
  const std::size_t payload = kFixed + (call ? 4 + name.size() : 0) + text.size();
  if (payload > kFrameMax) return std::nullopt;
  std::string out = detail::start_frame(type, id, payload);
  if (call) {
    detail::put_le(out, name.size(), 4);
    out.append(name);
  }
  out.append(text);
  return out;
}

// An Invoke frame; nothing when its payload would pass kFrameMax.
inline std::optional<std::string> encode_invoke(std::uint64_t id, std::string_view key, std::string_view command,
                                                std::string_view headers, bool raw, std::string_view body) {
  const std::size_t payload = kFixed + 12 + key.size() + command.size() + headers.size() + 1 + body.size();
  if (payload > kFrameMax) return std::nullopt;
  std::string out = detail::start_frame(Type::Invoke, id, payload);
  for (std::string_view part : {key, command, headers}) {
    detail::put_le(out, part.size(), 4);
    out.append(part);
  }
  out.push_back(raw ? 1 : 0);
  out.append(body);
  return out;
}

// The most header pairs an Invoke's list may hold.
inline constexpr int kHeaderPairsMax = 128;

// Reads an Invoke's header list, "name\nvalue\n" for each pair (the page's invoke object refused
// names and values holding a line break), handing each pair to `each(name, value)`; false when
// the list is cut short or holds more than kHeaderPairsMax pairs.
template <class Each>
bool read_headers(std::string_view list, Each&& each) {
  for (int pairs = 0; !list.empty(); ++pairs) {
    const std::size_t name_end = list.find('\n');
    if (name_end == std::string_view::npos || pairs == kHeaderPairsMax) return false;
    const std::size_t value_end = list.find('\n', name_end + 1);
    if (value_end == std::string_view::npos) return false;
    each(list.substr(0, name_end), list.substr(name_end + 1, value_end - name_end - 1));
    list.remove_prefix(value_end + 1);
  }
  return true;
}

// A Reply frame; nothing when its payload would pass kFrameMax.
inline std::optional<std::string> encode_reply(std::uint64_t id, std::uint8_t kind, std::string_view bytes) {
  const std::size_t payload = kFixed + 1 + bytes.size();
  if (payload > kFrameMax) return std::nullopt;
  std::string out = detail::start_frame(Type::Reply, id, payload);
  out.push_back(static_cast<char>(kind));
  out.append(bytes);
  return out;
}

// Bytes for the other end that its socket has not taken yet. Nothing here waits: a frame leaves
// as far as the socket takes it at once, and the rest at flush(), when the socket is writable.
class Outbox {
 public:
  enum class Put {
    Taken,   // sent, or waiting behind what waits
    Over,    // refused: it would take what waits past the limit; nothing was queued
    Failed,  // the socket failed: the other end is gone
  };

  // Queues the frame behind what waits, then sends what the socket takes now.
  Put put(int fd, std::string_view frame, std::size_t limit) {
    if (size() + frame.size() > limit) return Put::Over;
    const bool idle = empty();
    bytes_.append(frame);
    // Behind waiting bytes it waits for the socket to be writable.
    if (idle && !flush(fd)) return Put::Failed;
    return Put::Taken;
  }

  // Sends what the socket takes; false when it failed.
  bool flush(int fd) {
    while (start_ < bytes_.size()) {
      const ssize_t n = ::send(fd, bytes_.data() + start_, bytes_.size() - start_, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        start_ += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return false;
    }
    // What left goes at once: a queue that waits long should hold only what still waits.
    if (start_ == bytes_.size()) {
      clear();
    } else if (start_ > 0) {
      bytes_.erase(0, start_);
      start_ = 0;
    }
    return true;
  }

  std::size_t size() const { return bytes_.size() - start_; }
  bool empty() const { return size() == 0; }
  void clear() {
    bytes_.clear();
    // The room a burst needed goes back.
    if (bytes_.capacity() > (std::size_t{1} << 20)) bytes_.shrink_to_fit();
    start_ = 0;
  }

 private:
  std::string bytes_;
  std::size_t start_ = 0;  // sent already
};

// Reads frames out of a byte stream fed in pieces of any size.
class Reader {
 public:
  enum class Step { Frame, More, Broken };

  void feed(const char* data, std::size_t size) { buffer_.append(data, size); }

  // The next whole frame into `out` (Frame), not yet all here (More), or a frame no side may
  // send (Broken: the channel must close; the reader stays broken).
  Step next(Frame& out) {
    if (broken_) return Step::Broken;
    const std::size_t have = buffer_.size() - start_;
    if (have < kHeader) return compact(), Step::More;
    const char* p = buffer_.data() + start_;
    const std::uint64_t payload = detail::get_le(p, 4);
    if (payload < kFixed || payload > kFrameMax) return broken_ = true, Step::Broken;
    if (have < kHeader + payload) return compact(), Step::More;
    const char* body = p + kHeader + kFixed;
    std::size_t body_size = static_cast<std::size_t>(payload) - kFixed;
    const auto type = static_cast<Type>(static_cast<unsigned char>(p[kHeader]));
    out = Frame{};
    out.type = type;
    out.id = detail::get_le(p + kHeader + 1, 8);
    switch (type) {
      case Type::Call: {
        if (body_size < 4) return broken_ = true, Step::Broken;
        const std::uint64_t name_size = detail::get_le(body, 4);
        if (name_size > body_size - 4) return broken_ = true, Step::Broken;
        out.name.assign(body + 4, static_cast<std::size_t>(name_size));
        out.text.assign(body + 4 + name_size, body_size - 4 - static_cast<std::size_t>(name_size));
        break;
      }
      case Type::Answered: out.text.assign(body, body_size); break;
      case Type::Invoke: {
        std::string* parts[] = {&out.key, &out.name, &out.headers};
        for (std::string* part : parts) {
          if (body_size < 4) return broken_ = true, Step::Broken;
          const std::uint64_t size = detail::get_le(body, 4);
          if (size > body_size - 4) return broken_ = true, Step::Broken;
          part->assign(body + 4, static_cast<std::size_t>(size));
          body += 4 + size;
          body_size -= 4 + static_cast<std::size_t>(size);
        }
        if (body_size < 1 || static_cast<unsigned char>(body[0]) > 1) return broken_ = true, Step::Broken;
        out.raw = body[0] == 1;
        out.text.assign(body + 1, body_size - 1);
        break;
      }
      case Type::Reply:
        if (body_size < 1) return broken_ = true, Step::Broken;
        out.kind = static_cast<std::uint8_t>(body[0]);
        out.text.assign(body + 1, body_size - 1);
        break;
      case Type::NotTaken:
      case Type::Gone:
        if (body_size != 0) return broken_ = true, Step::Broken;
        break;
      default: return broken_ = true, Step::Broken;
    }
    start_ += kHeader + static_cast<std::size_t>(payload);
    return Step::Frame;
  }

 private:
  // Drops the bytes of frames already read once they are most of the buffer.
  void compact() {
    if (start_ == 0) return;
    if (start_ == buffer_.size()) {
      buffer_.clear();
      start_ = 0;
    } else if (start_ > buffer_.size() / 2) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
  }
  std::string buffer_;
  std::size_t start_ = 0;
  bool broken_ = false;
};

}  // namespace vt::fast::channel
