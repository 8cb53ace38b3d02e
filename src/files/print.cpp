/*
 * Takes a page's PNG and job description, checks both and passes them to the printing system.
 * vt_print reads and checks the request, then print_png looks up the printer in a newly fetched
 * list, writes the image into a folder made for this job and calls the backend with the file's
 * path. The folder is removed when print_png returns, so the backend must be done with the file by
 * then. Listing, printing, clock and temporary folder all come from the PrintBackend passed in.
 */
#include "files/print.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <system_error>
#include <utility>

#include "common/strict_json.h"
#include "common/unicode_alnum.h"
#include "common/unique_fd.h"
#include "common/unix_time.h"
#include "platform/folders.h"
#include "shell/raw_body.h"

namespace vt::files {
namespace {

namespace fs = std::filesystem;
using shell::Call;
using shell::CommandResult;
using shell::Json;
using shell::OrderedJson;

constexpr std::string_view kMissingJob = "invalid: missing job";
constexpr std::string_view kSizeRefused = "invalid: nothing to print, or too big";
constexpr std::string_view kNotPng = "invalid: this system prints a PNG";
constexpr std::string_view kNoPrinter = "no_printer: that printer is not on this computer's list";
constexpr std::string_view kBadCopies = "invalid: copies must be 1 to 99";
constexpr std::string_view kBadPaper = "invalid: the paper name has characters a printer name does not";
constexpr std::string_view kSent = "sent";

// The caller must make sure that four bytes are there from `at` on. The bytes 00 00 00 0D give 13.
std::uint32_t big_endian_u32(const Bytes& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

std::string errno_text(int e) { return std::string("print_failed: ") + std::strerror(e); }

// Removes the job's folder with everything in it when the job ends, however it ends.
class JobFolder {
 public:
  JobFolder() = default;
  explicit JobFolder(fs::path p) : path_(std::move(p)) {}
  // Not copyable, since the first copy to end would remove the folder while the other still uses
  // it.
  JobFolder(const JobFolder&) = delete;
  JobFolder& operator=(const JobFolder&) = delete;
  ~JobFolder() {
    // The form with an error code keeps the destructor from throwing; a folder that cannot be
    // removed is left behind silently.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A fresh folder of our own, never one that was there: a taken name gets a new one.
Result<fs::path> make_job_folder(const PrintBackend& backend) {
  fs::path root = backend.temp_root.empty() ? platform::system_temp_dir() : backend.temp_root;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return err("print_failed: " + ec.message());
  std::uint64_t last = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t ns = backend.clock_ns ? backend.clock_ns() : unix_time_ns();
    // A coarse clock may answer the same time twice, so a retry counts on from the last value: a
    // clock stuck at 500 gives 500, 501, 502. Each attempt thus has a new name.
    if (attempt > 0 && ns <= last) ns = last + 1;
    last = ns;
    fs::path p = root / job_folder_name(ns);
    // mkdir fails on any existing name, a link included, so success means the folder is new. Only
    // a taken name is tried again; other errors end the search at once.
    if (::mkdir(p.c_str(), 0700) == 0) return p;
    if (errno != EEXIST) return err(errno_text(errno));
  }
  return err(errno_text(EEXIST));
}

Result<fs::path> write_image(const fs::path& folder, const Bytes& image) {
  // The file is created relative to the open folder, so it lands there even if the folder's path
  // is changed meanwhile. O_EXCL refuses a file that already exists.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return err(errno_text(errno));
  UniqueFd file(::openat(dir.get(), "plot.png", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return err(errno_text(errno));
  std::size_t done = 0;
  // A write may take only part of the bytes or be interrupted by a signal, so the loop goes on
  // from `done`.
  while (done < image.size()) {
    ssize_t n = ::write(file.get(), image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(errno_text(errno));
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only on close, so the file counts as written only
  // after this succeeds.
  if (file.close() != 0) return err(errno_text(errno));
  return folder / "plot.png";
}

// False only for a member of the wrong type; an absent one leaves `out` with its default.
bool text_member(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// The limit counts code points, not bytes: "é×" counts as 2 although it takes 4 bytes in UTF-8.
// Empty text is refused, so callers that allow none must test for that first.
bool print_name_ok(std::string_view text, std::size_t limit) {
  auto cps = text::code_points(text);
  if (!cps || cps->empty() || cps->size() > limit) return false;
  return std::all_of(cps->begin(), cps->end(), [](char32_t c) {
    return text::unicode_alnum(c) || c == U' ' || c == U'.' || c == U'_' || c == U'-' || c == U'(' || c == U')' ||
           c == U'/' || c == U'+' || c == U'\u00D7' || c == U'x';
  });
}

// Checks form only. The range of copies, the paper name and the printer are left to print_png,
// which has a separate answer for each.
std::optional<PrintJob> parse_print_job(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  for (const char* key : {"printer", "copies", "paper", "landscape", "title"})
    if (doc->is_repeated(std::string("/") + key)) return std::nullopt;
  const Json& v = doc->value;
  PrintJob job;
  if (!text_member(v, "printer", job.printer) || !text_member(v, "paper", job.paper) ||
      !text_member(v, "title", job.title))
    return std::nullopt;
  if (auto it = v.find("copies"); it != v.end()) {
    // Whole numbers only: 1.5 and 1.0 are not copies, nor is anything past 32 bits.
    if (!it->is_number_integer()) return std::nullopt;
    // The parser stores a number without a minus sign as unsigned, so the signed branch sees only
    // negative input. 4294967296 and -1 are refused here; -0 becomes 0 copies, which print_png
    // turns down.
    if (it->is_number_unsigned() ? it->get<std::uint64_t>() > UINT32_MAX : it->get<std::int64_t>() != 0)
      return std::nullopt;  // negative ("-0" aside), or past 32 bits
    job.copies = static_cast<std::uint32_t>(it->is_number_unsigned() ? it->get<std::uint64_t>() : 0);
  }
  if (auto it = v.find("landscape"); it != v.end()) {
    if (!it->is_boolean()) return std::nullopt;
    job.landscape = it->get<bool>();
  }
  return job;
}

std::vector<PrinterInfo> printer_infos(const std::vector<platform::cups::Destination>& destinations) {
  std::vector<PrinterInfo> out;
  out.reserve(destinations.size());
  for (const auto& d : destinations) {
    PrinterInfo info{d.name, d.is_default, {}};
    // The same check and limit that print_png applies, so a paper offered to the page is not
    // refused later for its name.
    for (const auto& m : d.media)
      if (print_name_ok(m, kPaperNameLimit)) info.papers.push_back(m);
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<PrinterInfo>> list_printers(const PrintBackend& backend) {
  if (!backend.list) return err("print_failed: no printing system");
  auto listed = backend.list();
  if (!listed) return std::move(listed).take_error();
  return printer_infos(*listed);
}

Status check_png(const Bytes& image) {
  static constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (image.size() < 4 || !std::equal(kSignature.begin(), kSignature.begin() + 4, image.begin()))
    return err(std::string(kNotPng));
  // The first chunk must be the 13-byte header; its sizes bound what a decoder would allocate.
  constexpr std::size_t kHeaderEnd = 8 + 8 + 13;
  // The signature takes bytes 0 to 7, the chunk length 8 to 11, the chunk type 12 to 15, the width
  // 16 to 19 and the height 20 to 23. The header data ends at 29, and the size test comes first so
  // that these reads stay inside the image.
  if (image.size() < kHeaderEnd || !std::equal(kSignature.begin(), kSignature.end(), image.begin()) ||
      big_endian_u32(image, 8) != 13 || std::memcmp(image.data() + 12, "IHDR", 4) != 0)
    return err(std::string(kNotPng));
  std::uint32_t width = big_endian_u32(image, 16), height = big_endian_u32(image, 20);
  if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return err(std::string(kNotPng));
  // Multiplied in 64 bits, because 65536 by 65536 would wrap to 0 in 32 bits and pass.
  if (std::uint64_t{width} * height > kMaxPrintPixels) return err(std::string(kSizeRefused));
  return {};
}

// Writes the lowest byte first, always as 16 digits after the prefix: 0x1234 becomes "3412" and
// twelve zeros. Different times therefore give different names.
std::string job_folder_name(std::uint64_t ns) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(kJobFolderPrefix);
  for (int i = 0; i < 8; ++i) {
    auto byte = static_cast<unsigned>((ns >> (8 * i)) & 0xFF);
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

// The printer, copies and paper are checked before anything is written to disk. The printer's name
// must match a listed one exactly.
Result<std::string> print_png(const PrintBackend& backend, const PrintJob& job, const Bytes& image) {
  auto printers = list_printers(backend);
  if (!printers) return std::move(printers).take_error();
  auto found = std::find_if(printers->begin(), printers->end(),
                            [&](const PrinterInfo& p) { return p.name == job.printer; });
  if (found == printers->end()) return err(std::string(kNoPrinter));
  if (job.copies < 1 || job.copies > kMaxCopies) return err(std::string(kBadCopies));
  if (!job.paper.empty() && !print_name_ok(job.paper, kPaperNameLimit)) return err(std::string(kBadPaper));

  auto made = make_job_folder(backend);
  if (!made) return std::move(made).take_error();
  // Owns the folder from here on, so each later return, failures included, removes it with the
  // image.
  JobFolder folder(std::move(*made));
  auto file = write_image(folder.path(), image);
  if (!file) return std::move(file).take_error();

  platform::cups::PrintOrder order;
  order.destination = found->name;
  order.file = std::move(*file);
  order.copies = job.copies;
  order.media = job.paper;
  order.landscape = job.landscape;
  // A title is not worth failing the job for: an empty, too long or unusual one is replaced by the
  // default.
  order.title = print_name_ok(job.title, kTitleLimit) ? job.title : std::string(kDefaultTitle);
  if (!backend.print) return err("print_failed: no printing system");
  auto printed = backend.print(order);
  if (!printed) return std::move(printed).take_error();
  return std::string(kSent);
}

// Made on the first call and kept until the program ends, so the reference stays valid. The two
// empty members make make_job_folder use the system's temporary folder and the real clock.
const PrintBackend& cups_backend() {
  static const PrintBackend backend{
      [] { return platform::cups::list_destinations(); },
      [](const platform::cups::PrintOrder& order) { return platform::cups::print_file(order); },
      {},
      {},
  };
  return backend;
}

// An empty printer list is still a success with an empty array; only a failed or absent listing
// gives an error.
CommandResult vt_printers_list(const PrintBackend& backend) {
  auto printers = list_printers(backend);
  if (!printers) return std::move(printers).take_error();
  OrderedJson list = OrderedJson::array();
  for (const auto& p : *printers) {
    OrderedJson entry = OrderedJson::object();
    entry["name"] = p.name;
    entry["default"] = p.is_default;
    entry["papers"] = p.papers;
    list.push_back(std::move(entry));
  }
  OrderedJson out = OrderedJson::object();
  out["accepts"] = "png";
  out["printers"] = std::move(list);
  return shell::Answer(std::move(out));
}

// An absent header and an unreadable job get the same answer. The size is checked before the PNG
// header, and nothing reaches the backend until both have passed.
CommandResult vt_print(const PrintBackend& backend, const Call& call) {
  auto header = shell::required_header(call, "vt_print");
  if (!header) return err(std::string(kMissingJob));
  auto job = parse_print_job(*header);
  if (!job) return err(std::string(kMissingJob));
  auto image = shell::required_body(call, "vt_print");
  if (!image) return std::move(image).take_error();
  if (image->empty() || image->size() > kMaxPrintBytes) return err(std::string(kSizeRefused));
  if (auto png = check_png(*image); !png) return std::move(png).take_error();
  auto sent = print_png(backend, *job, *image);
  if (!sent) return std::move(sent).take_error();
  return shell::Answer(Json(*sent));
}

}  // namespace vt::files
