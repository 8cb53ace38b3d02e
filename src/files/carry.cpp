/*
 * Brings the web data and file grants of the former separate apps into this one. At start
 * plan_carry picks the apps still waiting; vt_carry_plan then copies each profile and opens a
 * hidden reader window on the copy. The reader hands its data in through vt_carry_put, the main
 * window fetches it with vt_carry_take and ends with vt_carry_done, which merges the old grants,
 * saves the record and removes the copy. The commands share one CarryState, whose hand-over map
 * links the steps, so data must be put before it can be taken.
 */
#include "files/carry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "common/strict_json.h"
#include "common/unique_fd.h"
#include "files/atomic_write.h"
#include "files/dir_stream.h"
#include "files/file_commands.h"
#include "files/path_key.h"
#include "platform/shell_app.h"
#include "shell/cookie_shim.h"
#include "shell/site_scheme.h"

namespace vt::files {

namespace fs = std::filesystem;
using shell::Answer;
using shell::Call;
using shell::CommandResult;
using shell::Json;

namespace {

constexpr const char* kNotAllowed = "not_allowed";
// Sets the old grants paths apart from the page data, which lies in the same map under the bare
// slug. No slug in kFormerApps has a colon, so the two kinds of key cannot meet.
constexpr std::string_view kGrantsKeyPrefix = "grants:";

// Compared with the whole entry name, for files and folders alike. A skipped folder leaves out
// everything below it, and none of that counts towards the copy limit.
constexpr std::string_view kSkippedNames[] = {
    "WebKitCache", "CacheStorage",    "mediakeys",       "Cache",           "Code Cache",
    "GPUCache",    "GrShaderCache",   "ShaderCache",     "GraphiteDawnCache", "DawnCache",
    "DawnGraphiteCache", "DawnWebGPUCache", "Crashpad", "Service Worker", "component_crx_cache",
    "BrowserMetrics", "lockfile", "SingletonLock", "LOCK"};

// ---- profile copy ----

// A copy failure is recorded as the system's own text, with no code word in front.
std::string system_text(int error) {
  // Error 2 gives "No such file or directory (os error 2)", where io_error_text would put
  // "not_found: " in front.
  return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

// The entry names of an open folder, in byte order so that a copy always runs the same way.
Result<std::vector<std::string>> entry_names(int dir_fd) {
  // A directory stream takes over its descriptor, so it gets a duplicate and the caller's stays
  // open for the openat calls that follow. Both share one read position, so a folder descriptor
  // should be listed only once.
  int own = ::dup(dir_fd);
  if (own < 0) return err(system_text(errno));
  DirStream dir(::fdopendir(own));
  if (!dir) {
    // Saved first because close may change errno. After a failed fdopendir the duplicate still
    // belongs to this function.
    int e = errno;
    ::close(own);
    return err(system_text(e));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir answers null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return err(system_text(errno));
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The total runs over the whole profile, not one file. Exactly kCarryCopyLimit bytes (2147483648)
// still pass; one more fails.
Status add_to_count(std::uint64_t& count, std::uint64_t bytes) {
  count += bytes;
  if (count > kCarryCopyLimit) return err("too_big");
  return {};
}

// The listed size is charged before the file is opened, so a file that is too big fails before a
// byte is read. A file found gone or replaced afterwards stays in the count.
Status copy_file_at(int from_dir, int to_dir, const std::string& name, std::uint64_t listed, std::uint64_t& count) {
  if (Status s = add_to_count(count, listed); !s) return s;
  // Not following links, and not blocking on something that turned into a FIFO meanwhile.
  UniqueFd in(::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!in) {
    if (errno == ENOENT || errno == ELOOP) return {};  // gone or replaced by a link since the listing
    return err(system_text(errno));
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return err(system_text(errno));
  // The entry may have been replaced since copy_tree looked at it, so the type is checked again on
  // the open descriptor. Anything but a regular file is left out without an error.
  if (!S_ISREG(st.st_mode)) return {};
  // O_EXCL makes an existing file of that name an error, so the target folder has to start out
  // empty. The copy gets mode 0600 whatever the source's mode was.
  UniqueFd out(::openat(to_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return err(system_text(errno));

  std::vector<char> buffer(1 << 20);
  std::uint64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(system_text(errno));
    }
    if (n == 0) break;
    copied += static_cast<std::uint64_t>(n);
    // A file that grew since the listing counts with its real size.
    if (copied > listed) {
      // With 100 bytes listed and 250 read, 150 more are counted and `listed` becomes 250, so the
      // next part adds only its own bytes. A file that shrank keeps its listed size in the count.
      if (Status s = add_to_count(count, copied - listed); !s) return s;
      listed = copied;
    }
    // write may take fewer bytes than it was given, so the rest is offered again from `done` on.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return err(system_text(errno));
      }
      done += w;
    }
  }
  // Set after the last write, which would otherwise move the modification time. A failure here
  // does not fail the copy.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out.get(), times);
  // Closed by hand because close can still report a failed write, which a destructor would lose.
  if (out.close() != 0) return err(system_text(errno));
  return {};
}

// Works through open folder descriptors, so a renamed path cannot lead the copy elsewhere. The
// profile folder is depth 0; a folder at depth 64 is still copied, and one at 65 fails the whole
// copy instead of being left out.
Status copy_tree(int from_dir, int to_dir, std::uint64_t& count, int depth) {
  if (depth > kCarryCopyDepth) return err("too_deep");
  auto names = entry_names(from_dir);
  if (!names) return std::move(names).take_error();
  for (const std::string& name : *names) {
    if (carry_skipped_name(name)) continue;
    struct stat st {};
    if (::fstatat(from_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The listing may be out of date by now; an entry that has gone is no error.
      if (errno == ENOENT) continue;
      return err(system_text(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(from_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        // The folder was removed, or became a link or a file, after fstatat saw it; it is treated
        // like an entry that was never listed.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
        return err(system_text(errno));
      }
      if (::mkdirat(to_dir, name.c_str(), 0700) != 0) return err(system_text(errno));
      UniqueFd target(::openat(to_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!target) return err(system_text(errno));
      // Both folders stay open during the call, two descriptors a level, so the depth limit also
      // bounds how many are open at once.
      if (Status s = copy_tree(sub.get(), target.get(), count, depth + 1); !s) return s;
    } else if (S_ISREG(st.st_mode)) {
      if (Status s = copy_file_at(from_dir, to_dir, name, static_cast<std::uint64_t>(st.st_size), count); !s)
        return s;
    }
    // Links, FIFOs, sockets and devices are never copied.
  }
  return {};
}

// ---- carried.json ----

std::optional<std::string> record_problem(const json::Document& doc, const std::string& slug, const Json& value,
                                          CarryRecord& out) {
  // Answers the first problem found, or nothing when the record is good. `out` is left untouched
  // whenever a problem is answered.
  if (!value.is_object()) return "a record is not an object";
  // A parsed object holds one value per key, so a repeat shows only through the document, asked by
  // pointer, such as "/oskelt/done".
  const std::string base = "/" + json::pointer_token(slug) + "/";
  for (const char* key : {"done", "tries", "result"})
    if (doc.is_repeated(base + key)) return std::string("`") + key + "` given twice";
  auto done = value.find("done");
  if (done == value.end() || !done->is_boolean()) return "`done` missing or not a boolean";
  auto tries = value.find("tries");
  if (tries == value.end()) return "`tries` missing";
  // Unsigned and signed storage are both accepted: 4294967295 passes and 4294967296 is out of
  // range, while -1 and 1.5 reach the last answer.
  if (tries->is_number_unsigned()) {
    auto n = tries->get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return "`tries` out of range";
    out.tries = static_cast<std::uint32_t>(n);
  } else if (tries->is_number_integer() && tries->get<std::int64_t>() >= 0 &&
             tries->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    out.tries = static_cast<std::uint32_t>(tries->get<std::int64_t>());
  } else {
    return "`tries` is not a 32-bit unsigned number";
  }
  out.done = done->get<bool>();
  auto result = value.find("result");
  // A missing `result` reads as null, so a record with only `done` and `tries` is valid.
  out.result = result == value.end() ? Json(nullptr) : *result;
  return std::nullopt;
}

// ---- windows through the window layer ----

class AppCarryWindows final : public CarryWindows {
 public:
  // Posts the window's creation to the main thread and waits for the outcome. Called on the main
  // thread, it would block the very work it waits for.
  bool open_reader(const std::string& slug, const fs::path& copy) override {
    platform::WindowOptions w;
    w.label = "carry-" + slug;
    w.url = shell::app_url(".shell/carry.html?read=" + slug);
    w.title = "Veltrane Brevan";
    w.visible = false;
    w.invoke = true;  // the page-side invoke only: no flags, no bridge
    // The reader works on the copied profile, so the former app's own folder is not the one it
    // opens.
    w.data_dir = copy.string();
    w.all_frame_scripts.push_back(shell::cookie_shim_script());
    // Shared between this call and the posted work, because the work may run after the wait below
    // has given up and this function has returned.
    auto built = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = built->get_future();
    platform::App::post([w = std::move(w), built] {
      bool ok = false;
      // An exception becomes false, so set_value is still reached and the waiting thread gets its
      // answer.
      try {
        ok = platform::App::exists() && platform::App::get().create_window(w).ok();
      } catch (...) {
        ok = false;
      }
      built->set_value(ok);
    });
    // get throws when the posted work was dropped without running, since its promise is then
    // destroyed unanswered; that also counts as not built.
    try {
      // The main thread only runs short work; a loop that has ended never answers.
      if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
      return answer.get();
    } catch (...) {
      return false;
    }
  }

  void tell_hub(const std::string& slug) override {
    if (!platform::App::exists()) return;
    auto& app = platform::App::get();
    if (!app.has_window("main")) return;
    // Dumping the slug as JSON gives a quoted and escaped string literal for the script. The &&
    // makes the call do nothing on a page that has not defined the function.
    app.eval("main", "window.__vtCarry&&window.__vtCarry(" + Json(slug).dump() + ")");
  }

  void destroy_soon(const std::string& label) override {
    // Posted, so the destroy runs after the command that asked for it has answered.
    platform::App::post([label] {
      // Tested when the posted work runs, as the application may have ended since it was posted.
      if (platform::App::exists()) platform::App::get().destroy_window(label);
    });
  }

  void destroy(const std::string& label) override {
    if (platform::App::exists()) platform::App::get().destroy_window(label);
  }
};

}  // namespace

// ---- names ----

bool is_former_app(std::string_view slug) {
  return std::find(kFormerApps.begin(), kFormerApps.end(), slug) != kFormerApps.end();
}

std::string former_app_id(std::string_view slug) { return std::string(kFormerAppIdPrefix) + std::string(slug); }

bool carry_skipped_name(std::string_view name) {
  return std::find(std::begin(kSkippedNames), std::end(kSkippedNames), name) != std::end(kSkippedNames);
}

// ---- CarryState ----

CarryState::CarryState(std::optional<fs::path> carried_path, std::optional<fs::path> carry_dir,
                       std::vector<CarryPlanEntry> plan, CarryRecords records, std::shared_ptr<CarryWindows> windows)
    : carried_path_(std::move(carried_path)),
      carry_dir_(std::move(carry_dir)),
      windows_(std::move(windows)),
      planned_([&] {
        // Members are initialised in the order they are declared, and planned_ comes before plan_,
        // so this reads `plan` before it is moved from. With plan_ declared first the set would be
        // empty.
        std::set<std::string, std::less<>> slugs;
        for (const auto& e : plan) slugs.insert(e.slug);
        return slugs;
      }()),
      plan_(std::move(plan)),
      records_(std::move(records)) {}

bool CarryState::plan_empty() const {
  std::lock_guard lock(plan_mu_);
  return plan_.empty();
}

std::vector<CarryPlanEntry> CarryState::take_plan() {
  std::lock_guard lock(plan_mu_);
  // Taken and emptied under one lock, so two callers cannot both carry the same app.
  return std::exchange(plan_, {});
}

// Needs no lock because planned_ is const. It keeps answering true after take_plan has emptied the
// plan, which vt_carry_take relies on.
bool CarryState::planned(std::string_view slug) const { return planned_.find(slug) != planned_.end(); }

// `change` runs with the records lock held, so it must not call records() or change_record on this
// state: the mutex is not recursive and would deadlock. Saving under the same lock keeps the file
// in step with the order of changes.
void CarryState::change_record(const std::string& slug, const std::function<void(CarryRecord&)>& change) {
  std::lock_guard lock(records_mu_);
  change(records_[slug]);
  save_carried(carried_path_, records_);
}

CarryRecords CarryState::records() const {
  std::lock_guard lock(records_mu_);
  return records_;
}

// A value already held under the key is replaced.
void CarryState::hand_over(const std::string& key, std::string value) {
  std::lock_guard lock(hand_mu_);
  hand_[key] = std::move(value);
}

// The value leaves the map with the answer, so each one can be taken once.
std::optional<std::string> CarryState::take_over(const std::string& key) {
  std::lock_guard lock(hand_mu_);
  auto it = hand_.find(key);
  if (it == hand_.end()) return std::nullopt;
  std::string value = std::move(it->second);
  hand_.erase(it);
  return value;
}

// ---- carried.json ----

Result<CarryRecords> parse_carried(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::move(doc).take_error();
  if (!doc->value.is_object()) return err("invalid: carried.json is not an object");
  CarryRecords records;
  for (const auto& [slug, value] : doc->value.items()) {
    // Slugs outside kFormerApps are kept too, so the next save writes them back.
    CarryRecord record;
    if (auto problem = record_problem(*doc, slug, value, record)) return err("invalid: " + slug + ": " + *problem);
    records[slug] = std::move(record);
  }
  return records;
}

std::string encode_carried(const CarryRecords& records) {
  // The ordered type keeps fields as inserted; plain Json would sort them by name. The slugs come
  // out sorted because CarryRecords is a map.
  nlohmann::ordered_json top = nlohmann::ordered_json::object();
  for (const auto& [slug, record] : records) {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r["done"] = record.done;
    r["tries"] = record.tries;
    // Parsed back from sorted text, so objects inside keep their keys sorted.
    r["result"] = nlohmann::ordered_json::parse(record.result.dump(-1, ' ', false, Json::error_handler_t::replace));
    top[slug] = std::move(r);
  }
  // Invalid UTF-8 is replaced instead of throwing, so such text in a result cannot stop the save.
  return top.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// An empty answer makes plan_carry treat each former app as never tried.
CarryRecords read_carried(const fs::path& path) {
  auto bytes = read_regular_file(path.string());
  if (!bytes) return {};
  auto records = parse_carried(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!records) return {};
  return std::move(*records);
}

void save_carried(const std::optional<fs::path>& path, const CarryRecords& records) {
  // There is no path when the config base folder is unknown; the records then live only in memory.
  if (!path) return;
  try {
    (void)write_own_file(*path, encode_carried(records));
  } catch (...) {
    // A record that cannot be written stays in memory; the next save tries again.
  }
}

// ---- copy ----

Status copy_profile(const fs::path& from, const fs::path& to, std::uint64_t& count) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return err(system_text(ec.value()));
  // O_NOFOLLOW refuses a link only as the last part of the path, so this catches a profile folder
  // that became a link after planning.
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!source) return err(system_text(errno));
  UniqueFd target(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!target) return err(system_text(errno));
  (void)::fchmod(target.get(), 0700);  // a copy of someone's web profile is theirs alone
  // The copy adds to `count` without resetting it, so the caller has to start it at 0.
  return copy_tree(source.get(), target.get(), count, 0);
}

// ---- planning ----

std::shared_ptr<CarryState> plan_carry(const CarryPlanInput& input, std::shared_ptr<CarryWindows> windows) {
  std::optional<fs::path> roaming, local;
  if (input.config_home) roaming = *input.config_home / input.own_id;
  if (input.data_home) local = *input.data_home / input.own_id;

  std::optional<fs::path> carried_path;
  CarryRecords records;
  // Read even when nothing will be planned, since a later save writes all records and would
  // otherwise drop the stored ones.
  if (roaming) {
    carried_path = *roaming / "carried.json";
    records = read_carried(*carried_path);
  }

  std::vector<CarryPlanEntry> plan;
  if (input.suite && !input.portable && roaming && local) {
    for (std::string_view slug : kFormerApps) {
      std::string id = former_app_id(slug);
      // For example, the slug "veltrane" gives "com.veltrane.veltrane"; when that is this app's
      // own identifier, its folders are already the ones in use.
      if (id == input.own_id) continue;
      if (auto it = records.find(std::string(slug)); it != records.end()) {
        // After two tries an app is still planned and vt_carry_plan raises the count to 3; the
        // next start then skips it.
        if (it->second.done || it->second.tries >= kCarryMaxTries) continue;
      }
      fs::path profile = *input.data_home / id / kFormerProfileFolder;
      // With the error code a missing or unreadable profile does not throw; it is simply no folder
      // and is passed over.
      std::error_code ec;
      // A linked profile is not followed: it is not planned.
      if (!fs::is_directory(fs::symlink_status(profile, ec))) continue;
      // The grants file is not looked for here; if it is missing, finish_carry merges an empty
      // list.
      plan.push_back(CarryPlanEntry{std::string(slug), profile, *input.config_home / id / "grants.json"});
    }
  }

  std::optional<fs::path> carry_dir;
  if (local) carry_dir = *local / "carry";
  return std::make_shared<CarryState>(std::move(carried_path), std::move(carry_dir), std::move(plan),
                                      std::move(records), std::move(windows));
}

std::shared_ptr<CarryWindows> app_carry_windows() { return std::make_shared<AppCarryWindows>(); }

// ---- grants ----

std::size_t merge_old_grants(GrantList& list, const GrantList& old) {
  std::size_t added = 0;
  auto append = [&added](std::vector<std::string>& into, const std::vector<std::string>& from, std::size_t cap) {
    for (const std::string& path : from) {
      // The cap counts the grants already in the list, so a full list takes nothing and no current
      // grant is pushed out.
      if (into.size() >= cap) break;
      // `into` grows as the loop runs, so a path given twice in the old list is also added once.
      if (std::find(into.begin(), into.end(), path) != into.end()) continue;
      // Only a path that is its own key: nothing the grant check would read differently.
      auto key = path_key(path);
      if (!key || *key != path) continue;
      into.push_back(path);
      ++added;
    }
  };
  append(list.files, old.files, kMaxFileGrants);
  append(list.dirs, old.dirs, kMaxFolderGrants);
  return added;
}

// ---- commands ----

CommandResult vt_carry_plan(CarryState& carry, const Call& call) {
  if (call.window != "main") return err(kNotAllowed);
  Json opened = Json::array();
  // Taking the plan empties it, so a second call, such as after a page reload, answers an empty
  // list and copies nothing.
  for (const CarryPlanEntry& entry : carry.take_plan()) {
    // Counted and saved before the copy begins, so a start that ends midway still uses up one try.
    // At the largest value the count stays put instead of wrapping to 0.
    carry.change_record(entry.slug, [](CarryRecord& r) {
      if (r.tries < std::numeric_limits<std::uint32_t>::max()) ++r.tries;
    });
    if (!carry.carry_dir()) continue;
    const fs::path copy = *carry.carry_dir() / entry.slug;
    std::error_code ec;
    // Leftovers would make the copy fail, since it refuses files and folders that already exist.
    fs::remove_all(copy, ec);  // a copy left by an earlier start
    std::uint64_t count = 0;
    if (Status copied = copy_profile(entry.profile, copy, count); !copied) {
      // `done` stays false, so a later start tries again until kCarryMaxTries is reached.
      carry.change_record(entry.slug, [&](CarryRecord& r) { r.result = Json{{"error", copied.error()}}; });
      fs::remove_all(copy, ec);
      continue;
    }
    // Handed over before the window opens, because the reader may deliver and the main window may
    // finish this slug before open_reader returns.
    carry.hand_over(std::string(kGrantsKeyPrefix) + entry.slug, entry.old_grants.string());
    // Only slugs whose reader was built are answered. One that failed keeps its raised try count.
    if (carry.windows() && carry.windows()->open_reader(entry.slug, copy)) opened.push_back(entry.slug);
  }
  return Answer(std::move(opened));
}

CommandResult vt_carry_put(CarryState& carry, const Call& call) {
  const std::string slug = call.args.at("slug").get<std::string>();
  // Ties the slug to the calling window: "carry-oskelt" can hand in data for "oskelt" and for no
  // other app.
  if (call.window != "carry-" + slug) return err(kNotAllowed);
  carry.hand_over(slug, call.args.at("data").get<std::string>());
  if (CarryWindows* w = carry.windows()) {
    // The data is already in the map at this point, so the hub can take it as soon as it is told.
    w->tell_hub(slug);
    // The caller is the window being destroyed, so this must wait until its command has answered.
    w->destroy_soon(call.window);
  }
  return Answer(Json(nullptr));
}

CommandResult vt_carry_take(CarryState& carry, const Call& call) {
  if (call.window != "main") return err(kNotAllowed);
  const std::string slug = call.args.at("slug").get<std::string>();
  // Only a planned slug: the hand-over map also holds the old grants' paths.
  if (!carry.planned(slug)) return err(kNotAllowed);
  auto data = carry.take_over(slug);
  // Null means the data has not arrived yet or was taken before.
  return Answer(data ? Json(std::move(*data)) : Json(nullptr));
}

CommandResult vt_carry_done(CarryState& carry, Grants& grants, const Call& call) {
  const std::string slug = call.args.at("slug").get<std::string>();
  const bool ok = call.args.at("ok").get<bool>();
  auto it = call.args.find("result");
  const Json result = it == call.args.end() ? Json(nullptr) : *it;
  // The window check is left to finish_carry, which gets the caller's label.
  if (Status s = finish_carry(carry, grants, call.window, slug, ok, result); !s) return std::move(s).take_error();
  return Answer(Json(nullptr));
}

Status finish_carry(CarryState& carry, Grants& grants, std::string_view caller, const std::string& slug, bool ok,
                    const Json& result) {
  // The slug becomes part of a path that is removed below, so only the fixed names in kFormerApps
  // may pass, never one with a slash or "..".
  if (caller != "main" || !is_former_app(slug)) return err(kNotAllowed);
  // Taken even when `ok` is false, so it does not stay in the map; a repeated call finds no path
  // and merges nothing.
  auto old_path = carry.take_over(std::string(kGrantsKeyPrefix) + slug);

  std::size_t added = 0;
  if (ok && old_path) {
    GrantList old;
    // An unreadable or invalid grants file leaves `old` empty, and the carry still finishes with 0
    // grants added.
    if (auto bytes = read_regular_file(*old_path)) {
      auto parsed = parse_grant_list(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      if (parsed) old = std::move(*parsed);
    }
    grants.update([&](GrantList& list) {
      added = merge_old_grants(list, old);
      return added > 0;
    });
  }

  carry.change_record(slug, [&](CarryRecord& r) {
    // With `ok` false the app stays open for another start while tries remain. The result replaces
    // any earlier one, for example {"grants": 2, "page": null} after two merged grants and no page
    // result.
    r.done = ok;
    r.result = Json{{"grants", added}, {"page", result}};
  });

  if (carry.carry_dir()) {
    std::error_code ec;
    fs::remove_all(*carry.carry_dir() / slug, ec);
  }
  // A reader that handed in its data was already due to be destroyed by vt_carry_put; this also
  // covers one that never did.
  if (CarryWindows* w = carry.windows()) w->destroy("carry-" + slug);
  return {};
}

}  // namespace vt::files
