#pragma once
// How far a process's resident memory rose above what it held when the watch began: the
// kernel's own peak (reset at the start through clear_refs), and samples taken every 50 ms
// where the peak cannot be reset.
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace vt::testing {

// A line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
inline long proc_status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + (pid == 0 ? std::string("self") : std::to_string(pid)) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

class PeakRss {
 public:
  // `pid` 0: this process.
  explicit PeakRss(pid_t pid) : pid_(pid) {
    base_ = proc_status_kib(pid_, "VmRSS");
    {
      std::ofstream reset("/proc/" + (pid_ == 0 ? std::string("self") : std::to_string(pid_)) + "/clear_refs");
      reset << "5";
      reset.flush();
      peak_reset_ = reset.good() && proc_status_kib(pid_, "VmHWM") <= base_ + 1024;
    }
    max_ = base_;
    thread_ = std::thread([this] {
      while (!stop_) {
        const long now = proc_status_kib(pid_, "VmRSS");
        if (now > max_) max_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~PeakRss() { stop(); }
  PeakRss(const PeakRss&) = delete;
  PeakRss& operator=(const PeakRss&) = delete;

  long base_kib() const { return base_; }
  // The rise so far, in KiB.
  long rise_kib() {
    long peak = max_.load();
    if (peak_reset_) peak = std::max(peak, proc_status_kib(pid_, "VmHWM"));
    return peak - base_;
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  pid_t pid_;
  long base_ = -1;
  bool peak_reset_ = false;
  std::atomic<long> max_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vt::testing
