#pragma once
// The plain pieces of a session's LAN server: reading a request head, resolving a path in the
// site folder, content types, the page marker, the answers byte for byte, and which page
// origins may open a live socket. No sockets here.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace vt::live {

// Head limits: bytes per read, the most held without a blank line, and the first capacity.
inline constexpr std::size_t kHeadReadBytes = 2048;
inline constexpr std::size_t kHeadLimit = 16384;
inline constexpr std::size_t kHeadFirstCapacity = 1024;

struct LanRequest {
  std::string method;  // as received
  std::string target;  // as received
  std::string path;    // the target cut before its first "?" or "#", not decoded
  std::string raw;     // every byte read so far
  std::size_t head_size = 0;  // the head with its blank line
  bool upgrade = false;       // an "upgrade: websocket" header line
};

// Where the head's blank line (CR LF CR LF) starts, if the buffer holds one.
std::optional<std::size_t> find_head_end(std::string_view buffer);
// The request of a buffer whose head ends at `head_end`; nothing when the head is not UTF-8 or
// its request line has no space (the connection then closes unanswered).
std::optional<LanRequest> parse_lan_request(std::string raw, std::size_t head_end);

// The canonical file a request path names inside the site folder, or nothing.
std::optional<std::filesystem::path> lan_file_path(const std::filesystem::path& site_folder, std::string_view path);
std::string content_type_for(const std::filesystem::path& file);
// The body with the marker tag after the first "<head...>" of its first 64 KiB, or unchanged.
std::string inject_live_meta(std::string body);
inline constexpr std::string_view kLiveMeta = R"(<meta name="vt-live" content="1">)";

// Whether a file request's target may be answered at all: bytes 0x21 to 0x7E only.
bool plain_target(std::string_view target);

// The shared answer head: status, type, length and the fixed headers, with its blank line.
std::string answer_head(std::string_view status, std::string_view content_type, std::size_t length);
std::string not_found_answer(bool with_body);
std::string method_not_allowed_answer();
std::string read_failed_answer();
std::string forbidden_answer();
std::string redirect_answer(std::string_view path);
// Whether a folder's path may be echoed in a redirect's Location: never when it begins with two
// slashes (or a slash and a backslash), which a browser reads as another host.
bool redirect_allowed(std::string_view path);

// Whether a Sec-WebSocket-Key is the canonical base64 text of 16 bytes.
bool websocket_key_valid(std::string_view key);

// The live socket's request callback: whether the request URI's path is "/live"; when it is
// not, `live_path_rejection()` is what goes out.
bool check_live_path(std::string_view target);
std::string live_path_rejection();

// Whether an upgrade's Origin header may open a live socket: none at all, or "http://" with a
// loopback, private or link-local address, an address of this computer, or a ".local" name.
bool origin_allowed(std::optional<std::string_view> origin,
                    const std::function<bool(const boost::asio::ip::address&)>& own_address);

}  // namespace vt::live
