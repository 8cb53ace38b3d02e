#pragma once
// What the carry-over of the former apps' data plans, has done, and holds between the reader
// windows and the hub. The plan, the records and the hand-over map each have their own lock;
// no two are ever held at once.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt::files {

// The separate apps the suite replaced, in the order they are carried.
inline constexpr std::array<std::string_view, 8> kFormerApps = {"veltrane", "oskelt",  "pardume", "quenlin",
                                                               "ressavo",  "sombrel", "tirvand", "ulmaro"};
// A former app is given up after this many tries over all starts.
inline constexpr std::uint32_t kCarryMaxTries = 3;

// One former app's line in carried.json.
struct CarryRecord {
  bool done = false;
  std::uint32_t tries = 0;
  nlohmann::json result = nullptr;  // {"error": text}, or {"grants": n, "page": ...}
  bool operator==(const CarryRecord&) const = default;
};
using CarryRecords = std::map<std::string, CarryRecord>;

// One former app to carry in this process.
struct CarryPlanEntry {
  std::string slug;
  std::filesystem::path profile;     // its web-view data folder
  std::filesystem::path old_grants;  // its grants.json
  bool operator==(const CarryPlanEntry&) const = default;
};

// The window work of the carry, apart from the commands so that they run without a display.
class CarryWindows {
 public:
  virtual ~CarryWindows() = default;
  // From a task thread: builds the hidden reader window "carry-<slug>" on the copied profile
  // and answers whether it was built.
  virtual bool open_reader(const std::string& slug, const std::filesystem::path& copy) = 0;
  // Main thread: tells the hub's page that the slug's data is there, when the hub exists.
  virtual void tell_hub(const std::string& slug) = 0;
  // Main thread: destroys the window once the running command has answered.
  virtual void destroy_soon(const std::string& label) = 0;
  // Main thread: destroys the window now, when it exists.
  virtual void destroy(const std::string& label) = 0;
};

class CarryState {
 public:
  static constexpr const char* kStateName = "CarryState";

  CarryState(std::optional<std::filesystem::path> carried_path, std::optional<std::filesystem::path> carry_dir,
             std::vector<CarryPlanEntry> plan, CarryRecords records, std::shared_ptr<CarryWindows> windows);

  const std::optional<std::filesystem::path>& carried_path() const { return carried_path_; }
  const std::optional<std::filesystem::path>& carry_dir() const { return carry_dir_; }
  CarryWindows* windows() const { return windows_.get(); }

  // Whether former apps' data waits (setup's choice of the hub's first page).
  bool plan_empty() const;
  // Takes the whole plan; a second call gets nothing.
  std::vector<CarryPlanEntry> take_plan();
  // Whether the slug was in the plan made at start (its data may be taken).
  bool planned(std::string_view slug) const;

  // Changes the slug's record (adding a new one) and saves carried.json, under the records lock.
  void change_record(const std::string& slug, const std::function<void(CarryRecord&)>& change);
  CarryRecords records() const;

  // The hand-over map: a slug's data text, and "grants:<slug>" with its old grants path.
  void hand_over(const std::string& key, std::string value);
  std::optional<std::string> take_over(const std::string& key);

 private:
  const std::optional<std::filesystem::path> carried_path_;
  const std::optional<std::filesystem::path> carry_dir_;
  const std::shared_ptr<CarryWindows> windows_;
  const std::set<std::string, std::less<>> planned_;

  mutable std::mutex plan_mu_;
  std::vector<CarryPlanEntry> plan_;

  mutable std::mutex records_mu_;
  CarryRecords records_;

  std::mutex hand_mu_;
  std::map<std::string, std::string> hand_;
};

}  // namespace vt::files
