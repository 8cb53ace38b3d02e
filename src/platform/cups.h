#pragma once
// The printing system (CUPS): its destinations with their media, and print jobs of a PNG file.
// Every exchange with the print server runs against a deadline, so a server that stalls can
// hold a worker for at most that long.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.h"

namespace vt::platform::cups {

inline constexpr std::chrono::milliseconds kListLimit{30'000};
inline constexpr std::chrono::milliseconds kPrintLimit{120'000};

struct Destination {
  // The queue's name, or "queue/instance" for an instance of the person's own options.
  std::string name;
  bool is_default = false;
  // The printer's media names (self-describing names such as "iso_a4_210x297mm"), in the
  // server's order, each once.
  std::vector<std::string> media;
};

struct PrintOrder {
  std::string destination;      // a name as listed
  std::filesystem::path file;   // the PNG image to send
  unsigned copies = 1;
  // A media name as listed for that destination, case ignored; empty, or a name the
  // destination does not list, leaves the printer's default media.
  std::string media;
  bool landscape = false;
  std::string title;            // the job's name in the queue
};

// Where to reach the print server: empty for the person's configured server (CUPS_SERVER,
// client.conf, else the local scheduler); otherwise "host:port" or a socket path.
struct Server {
  std::string address;
  std::chrono::milliseconds limit{0};  // zero: the operation's own limit above
};

// The destinations the server offers, the default one marked. Errors are "print_failed: ...".
Result<std::vector<Destination>> list_destinations(const Server& server = {});

// Sends the file as one image/png document, scaled to fit the printable area. Errors are
// "print_failed: ..."; a job the server took but could not be completed is cancelled.
Status print_file(const PrintOrder& order, const Server& server = {});

}  // namespace vt::platform::cups
