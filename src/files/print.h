#pragma once
// Printing a plotted sheet: the printer list and one-page jobs of a PNG image. The checks run
// before anything reaches the printing system; the image travels through a private temporary
// folder that is removed after every job.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/result.h"
#include "platform/cups.h"
#include "shell/command.h"

namespace vt::files {

inline constexpr std::size_t kMaxPrintBytes = 0x8000000;  // 128 MiB
// Decoded size bound checked in the PNG header before anything decodes the image: 16384 x 16384.
inline constexpr std::uint64_t kMaxPrintPixels = std::uint64_t{1} << 28;
inline constexpr std::size_t kPaperNameLimit = 60;
inline constexpr std::size_t kTitleLimit = 80;
inline constexpr std::uint32_t kMaxCopies = 99;
inline constexpr std::string_view kDefaultTitle = "Veltrane plot";
inline constexpr std::string_view kJobFolderPrefix = "veltrane-print-";

// The job description carried in the header `x-vt-print`.
struct PrintJob {
  std::string printer;
  std::uint32_t copies = 1;
  std::string paper;
  bool landscape = false;
  std::string title;
};

struct PrinterInfo {
  std::string name;
  bool is_default = false;
  std::vector<std::string> papers;
};

// What printing needs from the system. The real one is CUPS; tests put in their own.
struct PrintBackend {
  std::function<Result<std::vector<platform::cups::Destination>>()> list;
  std::function<Status(const platform::cups::PrintOrder&)> print;
  std::filesystem::path temp_root;          // empty: the system's temporary folder
  std::function<std::uint64_t()> clock_ns;  // empty: nanoseconds since the Unix epoch
};
const PrintBackend& cups_backend();

// The shared check of paper names (limit 60) and titles (limit 80): not empty, at most `limit`
// characters, each a letter or digit or one of " ._-()/+" and U+00D7.
bool print_name_ok(std::string_view text, std::size_t limit);

// Reads the job's JSON text; nothing when it is not a job (a known key twice, a wrong type, a
// copies number outside 32 bits unsigned, trailing text).
std::optional<PrintJob> parse_print_job(std::string_view text);

// The printers with the paper names that pass the check, in the system's order.
std::vector<PrinterInfo> printer_infos(const std::vector<platform::cups::Destination>& destinations);
Result<std::vector<PrinterInfo>> list_printers(const PrintBackend& backend);

// "invalid: ..." unless the bytes begin like a PNG whose header sizes are within bounds.
Status check_png(const Bytes& image);

// "veltrane-print-" and the 8 bytes of `ns`, least significant first, as lower-case hex.
std::string job_folder_name(std::uint64_t ns);

// The blocking part of a print job after the header and body checks: "sent" or the error.
Result<std::string> print_png(const PrintBackend& backend, const PrintJob& job, const Bytes& image);

// {"accepts": "png", "printers": [{"name", "default", "papers"}...]} in that key order.
shell::CommandResult vt_printers_list(const PrintBackend& backend);
// Header `x-vt-print` and the image as the body: "sent".
shell::CommandResult vt_print(const PrintBackend& backend, const shell::Call& call);

}  // namespace vt::files
