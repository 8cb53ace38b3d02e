#pragma once
// How far an answer streamed to a web view may run ahead of the view. WebKit sends every piece
// of a scheme answer on to the web process as soon as it is read, and nothing waits for the
// web process to take it: without a limit a fast file piles up in the shell's queue to it.
// So the shell sends a mark into the same queue now and then, which the web process answers;
// an answer to the mark sent after byte N says the bytes up to N have left the shell. Reading
// stops while more than a window of bytes is sent but not yet confirmed that way.
// No GTK here: the layer sends the marks and feeds the answers in.
#include <cstdint>
#include <optional>

namespace vt::platform {

class SendWindow {
 public:
  // At most `window` bytes unconfirmed; a mark after every `mark_every` bytes (0 < mark_every
  // <= window, else a mark would never come back before the window is full).
  SendWindow(std::uint64_t window, std::uint64_t mark_every);

  // The next piece is wanted: everything handed so far has been sent on. Answers the position
  // to send a mark for now, if one is due.
  std::optional<std::uint64_t> mark_due();
  // Whether the next piece may be read now; if not, wait for `confirmed`.
  bool may_read() const { return handed_ - confirmed_ < window_; }
  // `n` more bytes were handed on.
  void handed(std::uint64_t n) { handed_ += n; }
  // The mark for `upto` came back (answers may come in any order; an older one changes nothing).
  void confirmed(std::uint64_t upto);

  std::uint64_t handed_total() const { return handed_; }
  std::uint64_t unconfirmed() const { return handed_ - confirmed_; }

 private:
  std::uint64_t window_;
  std::uint64_t mark_every_;
  std::uint64_t handed_ = 0;
  std::uint64_t confirmed_ = 0;
  std::uint64_t last_mark_ = 0;
};

// What a site file's answer uses: four megabytes per request at most, and marks often enough
// that a confirmation comes back well before the window runs dry (with two megabytes a single
// fetch lost a little speed on a loaded machine; four matched the unpaced stream).
inline constexpr std::uint64_t kSiteSendWindow = std::uint64_t{4} << 20;
inline constexpr std::uint64_t kSiteMarkEvery = std::uint64_t{512} << 10;

}  // namespace vt::platform
