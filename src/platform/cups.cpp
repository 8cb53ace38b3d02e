#include "platform/cups.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <cups/cups.h>

#include "common/thread_name.h"
#include "common/unique_fd.h"
#include "platform/library_gate.h"

namespace vt::platform::cups {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Shared by the caller and the worker that talks to the server: the caller may stop waiting
// first, and the worker's next wait for the server then ends at once.
struct Budget {
  Clock::time_point deadline;
  std::chrono::milliseconds limit{0};
  std::atomic<bool> abandoned{false};

  bool expired() const { return abandoned.load() || Clock::now() >= deadline; }
  int remaining_ms() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 1, 1'000'000'000));
  }
};

std::string timeout_text(const Budget& b) {
  return "print_failed: the printing system did not answer within " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(b.limit).count()) + " seconds";
}

// Asked by libcups at every wait for the server; 0 ends the wait as a failure.
int keep_waiting(http_t*, void* data) { return static_cast<const Budget*>(data)->expired() ? 0 : 1; }

// The library would otherwise ask for a password on the terminal.
const char* no_password(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

struct HttpClose {
  void operator()(http_t* h) const { httpClose(h); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

struct DestList {
  int count = 0;
  cups_dest_t* dests = nullptr;
  DestList() = default;
  DestList(const DestList&) = delete;
  DestList& operator=(const DestList&) = delete;
  ~DestList() {
    if (dests) cupsFreeDests(count, dests);
  }
};

struct InfoFree {
  void operator()(cups_dinfo_t* i) const { cupsFreeDestInfo(i); }
};
using DestInfo = std::unique_ptr<cups_dinfo_t, InfoFree>;

struct Options {
  int count = 0;
  cups_option_t* list = nullptr;
  Options() = default;
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  ~Options() {
    if (list) cupsFreeOptions(count, list);
  }
  void add(const char* name, const std::string& value) { count = cupsAddOption(name, value.c_str(), count, &list); }
  void add(const char* name, int value) { count = cupsAddIntegerOption(name, value, count, &list); }
};

// The failure of the step just taken, worded for the page.
std::string failure(const Budget& b, const char* what) {
  if (b.expired()) return timeout_text(b);
  const char* reason = cupsLastErrorString();
  return std::string("print_failed: ") + what + (reason && *reason ? std::string(": ") + reason : std::string());
}

Result<Http> connect(const Server& server, const Budget& b) {
  // Both settings belong to this thread only; every exchange runs on a thread of its own.
  cupsSetPasswordCB2(no_password, nullptr);
  if (!server.address.empty()) cupsSetServer(server.address.c_str());
  errno = 0;
  Http http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, b.remaining_ms(), nullptr));
  if (!http) {
    if (b.expired()) return err(timeout_text(b));
    int e = errno;
    return err(std::string("print_failed: the printing system cannot be reached: ") +
               (e ? std::strerror(e) : "no connection"));
  }
  httpSetTimeout(http.get(), 0.25, keep_waiting, const_cast<Budget*>(&b));
  return http;
}

bool same_ascii_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string> media_names(http_t* http, cups_dest_t* dest, cups_dinfo_t* info) {
  std::vector<std::string> out;
  int count = cupsGetDestMediaCount(http, dest, info, CUPS_MEDIA_FLAGS_DEFAULT);
  for (int i = 0; i < count; ++i) {
    cups_size_t size{};
    if (!cupsGetDestMediaByIndex(http, dest, info, i, CUPS_MEDIA_FLAGS_DEFAULT, &size)) continue;
    std::string name = size.media;
    // Sizes listed again with other margins carry the same name.
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

Result<std::vector<Destination>> list_on_thread(const Server& server, const Budget& b) {
  auto http = connect(server, b);
  if (!http) return std::move(http).take_error();
  DestList list;
  list.count = cupsGetDests2(http->get(), &list.dests);
  if (b.expired()) return err(timeout_text(b));
  if (list.count == 0) {
    // A server without queues answers "not found"; anything else worse is a failure.
    ipp_status_t status = cupsLastError();
    if (status > IPP_STATUS_OK_CONFLICTING && status != IPP_STATUS_ERROR_NOT_FOUND)
      return err(failure(b, "the printer list could not be read"));
  }
  std::vector<Destination> out;
  for (int i = 0; i < list.count; ++i) {
    cups_dest_t* dest = &list.dests[i];
    Destination d;
    d.name = dest->name ? dest->name : "";
    if (dest->instance && *dest->instance) d.name += std::string("/") + dest->instance;
    d.is_default = dest->is_default != 0;
    DestInfo info(cupsCopyDestInfo(http->get(), dest));
    if (b.expired()) return err(timeout_text(b));
    if (info) d.media = media_names(http->get(), dest, info.get());
    if (!d.name.empty()) out.push_back(std::move(d));
  }
  return out;
}

Status print_on_thread(const PrintOrder& order, const Server& server, const Budget& b) {
  auto http_or = connect(server, b);
  if (!http_or) return std::move(http_or).take_error();
  http_t* http = http_or->get();

  // Queue names cannot hold "/", so the last one sets off an instance.
  std::string queue = order.destination, instance;
  if (auto slash = queue.rfind('/'); slash != std::string::npos) {
    instance = queue.substr(slash + 1);
    queue.resize(slash);
  }
  std::unique_ptr<cups_dest_t, void (*)(cups_dest_t*)> dest(
      cupsGetNamedDest(http, queue.c_str(), instance.empty() ? nullptr : instance.c_str()),
      [](cups_dest_t* d) { cupsFreeDests(1, d); });
  if (!dest) return err(failure(b, "the printer could not be found"));
  DestInfo info(cupsCopyDestInfo(http, dest.get()));
  if (!info) return err(failure(b, "the printer's settings could not be read"));

  // The last listed media of that name wins; none leaves the printer's default.
  std::string media;
  if (!order.media.empty())
    for (const std::string& name : media_names(http, dest.get(), info.get()))
      if (same_ascii_ignoring_case(name, order.media)) media = name;

  Options options;
  options.add("copies", static_cast<int>(order.copies));
  options.add("orientation-requested", order.landscape ? 4 : 3);
  // Keeps the aspect ratio and fills the printable area in one direction, up or down.
  options.add("print-scaling", std::string("fit"));
  if (!media.empty()) options.add("media", media);

  UniqueFd file(::open(order.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return err(std::string("print_failed: ") + std::strerror(errno));

  int job_id = 0;
  ipp_status_t created =
      cupsCreateDestJob(http, dest.get(), info.get(), &job_id, order.title.c_str(), options.count, options.list);
  if (created > IPP_STATUS_OK_CONFLICTING || job_id <= 0) return err(failure(b, "the print job was refused"));

  auto give_up = [&](const char* what) -> Status {
    std::string text = failure(b, what);
    if (!b.expired()) cupsCancelDestJob(http, dest.get(), job_id);
    return err(std::move(text));
  };
  if (cupsStartDestDocument(http, dest.get(), info.get(), job_id, "plot.png", "image/png", 0, nullptr, 1) !=
      HTTP_STATUS_CONTINUE)
    return give_up("the image could not be sent");
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    ssize_t n = ::read(file.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      cupsFinishDestDocument(http, dest.get(), info.get());
      if (!b.expired()) cupsCancelDestJob(http, dest.get(), job_id);
      return err(std::string("print_failed: ") + std::strerror(e));
    }
    if (n == 0) break;
    if (cupsWriteRequestData(http, buf.data(), static_cast<std::size_t>(n)) != HTTP_STATUS_CONTINUE) {
      cupsFinishDestDocument(http, dest.get(), info.get());
      return give_up("the image could not be sent");
    }
  }
  if (cupsFinishDestDocument(http, dest.get(), info.get()) > IPP_STATUS_OK_CONFLICTING)
    return give_up("the printer did not take the image");
  return {};
}

// Runs `work` on a thread of its own and waits for it until the deadline, plus a moment for
// the worker's own time-out to answer. The library retries some requests on a new connection
// after a failed one, so a worker can overrun; one left behind fails its next wait at once.
template <class T>
Result<T> within(std::chrono::milliseconds limit, std::function<Result<T>(const Budget&)> work) {
  auto budget = std::make_shared<Budget>();
  budget->limit = limit;
  budget->deadline = Clock::now() + limit;
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<T>> result;
  };
  auto slot = std::make_shared<Slot>();
  try {
    std::thread([budget, slot, work = std::move(work)] {
      set_thread_name("vt-print");
      std::optional<Result<T>> r;
      try {
        r.emplace(work(*budget));
      } catch (const std::exception& e) {
        r.emplace(err(std::string("print_failed: ") + e.what()));
      }
      {
        std::lock_guard lock(slot->mu);
        slot->result = std::move(r);
      }
      slot->cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    return err(std::string("print_failed: ") + e.what());
  }
  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_until(lock, budget->deadline + 500ms, [&] { return slot->result.has_value(); })) {
    budget->abandoned = true;
    return err(timeout_text(*budget));
  }
  return std::move(*slot->result);
}

std::chrono::milliseconds limit_of(const Server& server, std::chrono::milliseconds fallback) {
  return server.limit.count() > 0 ? server.limit : fallback;
}

}  // namespace

Result<std::vector<Destination>> list_destinations(const Server& server) {
  if (auto ready = need_library(kCupsLibrary, "printing"); !ready) return err("print_failed: " + ready.error());
  return within<std::vector<Destination>>(limit_of(server, kListLimit),
                                          [server](const Budget& b) { return list_on_thread(server, b); });
}

Status print_file(const PrintOrder& order, const Server& server) {
  if (auto ready = need_library(kCupsLibrary, "printing"); !ready) return err("print_failed: " + ready.error());
  return within<void>(limit_of(server, kPrintLimit),
                      [order, server](const Budget& b) { return print_on_thread(order, server, b); });
}

}  // namespace vt::platform::cups
