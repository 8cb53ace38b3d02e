/*
 * Puts a job's process into a cgroup of its own, so that the job and what it forks can be watched
 * and killed as a group. There are two ways: the user's systemd manager makes a transient scope
 * over D-Bus, or a child directory is made below this process's own cgroup. Both give a move-only
 * JobCgroup whose directory path marks ownership; an empty path means it holds nothing. Killing
 * and releasing are separate steps: release sends no signal, and a cgroup that still has processes
 * cannot be removed, so kill_all belongs before it. Two probes tell beforehand whether each way
 * looks usable.
 */
#include "platform/job_cgroup.h"

#include <gio/gio.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "platform/gobject_ptr.h"

namespace vt::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string read_small(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sends the text in a single write, since a cgroup control file takes each write as one request.
// errno is read while the descriptor is still open, so closing it cannot change the value.
bool write_small(const fs::path& path, const std::string& text, int* error = nullptr) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ssize_t n = fd ? ::write(fd.get(), text.data(), text.size()) : -1;
  if (n == static_cast<ssize_t>(text.size())) return true;
  if (error) *error = errno;
  return false;
}

// Where cgroup v2 is mounted (/sys/fs/cgroup, or /sys/fs/cgroup/unified on a hybrid system).
std::optional<fs::path> cgroup2_mount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The number of optional fields before the separator varies, so the line is split at " - "
    // instead of by counting. In "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw" the type is
    // the first word after it, and root and mount point are the fourth and fifth before it.
    auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream after(line.substr(dash + 3));
    std::string fstype;
    after >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream before(line.substr(0, dash));
    std::string id, parent, dev, root, mountpoint;
    before >> id >> parent >> dev >> root >> mountpoint;
    // A mount whose root is not "/" shows only a subtree, and the paths from /proc could not
    // simply be appended to it.
    if (root == "/" && !mountpoint.empty()) return fs::path(mountpoint);
  }
  return std::nullopt;
}

// The cgroup v2 path of a process ("0::<path>" in /proc/<pid>/cgroup).
std::optional<std::string> cgroup_of(const std::string& proc) {
  std::istringstream in(read_small(fs::path("/proc") / proc / "cgroup"));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("0::")) return line.substr(3);
  return std::nullopt;
}

Result<fs::path> own_cgroup_dir() {
  auto mount = cgroup2_mount();
  if (!mount) return err("cgroup v2 is not mounted");
  auto own = cgroup_of("self");
  if (!own || !own->starts_with('/')) return err("this process has no cgroup v2 path");
  if (own->find("/..") != std::string::npos) return err("this process's cgroup is outside its namespace");
  // The leading slash has to go: appending an absolute path with the / operator would replace the
  // mount point instead of extending it.
  return *mount / own->substr(1);
}

struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// A connection of our own to the user's systemd manager: its private socket first, then the
// session bus (where the manager owns org.freedesktop.systemd1). `bus_name` is null on the
// private socket.
Result<GObjectPtr<GDBusConnection>> connect_user_manager(const char** bus_name) {
  std::string why;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    const fs::path socket = fs::path(runtime) / "systemd" / "private";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      GCharPtr escaped(g_dbus_address_escape_value(socket.c_str()));
      const std::string address = std::string("unix:path=") + escaped.get();
      GError* e = nullptr;
      GDBusConnection* c = g_dbus_connection_new_for_address_sync(
          address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, &e);
      if (c) {
        *bus_name = nullptr;
        return GObjectPtr<GDBusConnection>(c);
      }
      GErrorPtr owned(e);
      why = std::string("its socket refused us: ") + (owned ? owned->message : "?");
    } else {
      why = "no socket " + socket.string();
    }
  } else {
    why = "XDG_RUNTIME_DIR is not set";
  }
  // Only a session bus that is named or in its usual place: asking GLib for one where there is
  // none would start dbus-launch.
  std::string address;
  if (const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS"); named && named[0]) {
    address = named;
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    const fs::path bus = fs::path(runtime) / "bus";
    struct stat st {};
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      GCharPtr escaped(g_dbus_address_escape_value(bus.c_str()));
      address = std::string("unix:path=") + escaped.get();
    }
  }
  if (address.empty()) return err("no user manager: " + why + ", and no session bus");
  GError* e = nullptr;
  // A message bus expects a Hello before other calls, which the second flag makes GLib send. The
  // private socket is a direct peer without a bus, so the connection above goes without it.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  GErrorPtr bus_error(e);
  if (!c) return err("no user manager: " + why + ", and the session bus refused us");
  *bus_name = "org.freedesktop.systemd1";
  return GObjectPtr<GDBusConnection>(c);
}

// Takes over params when they are floating, as a fresh g_variant_new result is, so callers do not
// unref them. A reply of another type than the one given counts as an error, and the wait ends
// after 5000 ms.
Result<GVariantPtr> call_manager(GDBusConnection* c, const char* bus_name, const char* method, GVariant* params,
                                 const GVariantType* reply, const char* interface = "org.freedesktop.systemd1.Manager") {
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, bus_name, "/org/freedesktop/systemd1", interface, method, params,
                                            reply, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &e);
  GErrorPtr owned(e);
  if (!r) return err(std::string(owned ? owned->message : "the call failed"));
  return GVariantPtr(r);
}

}  // namespace

// The source's path is emptied explicitly, because a moved-from path has no guaranteed value and a
// leftover one would make its destructor remove the directory too.
JobCgroup::JobCgroup(JobCgroup&& other) noexcept
    : kind_(other.kind_), dir_(std::exchange(other.dir_, fs::path())) {}

JobCgroup& JobCgroup::operator=(JobCgroup&& other) noexcept {
  if (this != &other) {
    release();
    kind_ = other.kind_;
    dir_ = std::exchange(other.dir_, fs::path());
  }
  return *this;
}

JobCgroup::~JobCgroup() { release(); }

void JobCgroup::release() {
  if (dir_.empty()) return;
  // A scope is the manager's: it collects it once empty. A child of ours goes with us, and
  // with it the cgroups a job made inside it, deepest first (a cgroup with children cannot go).
  if (kind_ == JobCgroupKind::OwnChild) {
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
    folders.insert(folders.begin(), dir_);
    // A folder comes after its parent in the walk: backwards, children go first. The kernel may
    // still be busy taking the last process out.
    for (auto f = folders.rbegin(); f != folders.rend(); ++f)
      for (int i = 0; i < 100 && ::rmdir(f->c_str()) != 0 && errno == EBUSY; ++i) std::this_thread::sleep_for(2ms);
  }
  dir_.clear();
}

bool JobCgroup::populated() const {
  if (dir_.empty()) return false;
  const std::string events = read_small(dir_ / "cgroup.events");
  if (events.empty()) return false;  // gone
  // The kernel's populated flag also covers descendant cgroups, so processes in cgroups the job
  // made inside its own still count.
  return events.find("populated 1") != std::string::npos;
}

bool JobCgroup::kill_all(std::chrono::milliseconds limit) {
  if (dir_.empty()) return true;
  const auto until = Clock::now() + limit;
  // cgroup.kill (Linux 5.14) takes everything at once, forks in flight included; before it,
  // rounds of SIGKILL to what cgroup.procs lists.
  const bool at_once = write_small(dir_ / "cgroup.kill", "1");
  // The state is checked before the deadline, so a group that is already empty gives true even
  // with a limit of 0. False means something was still there when the time ran out.
  while (populated()) {
    if (!at_once) {
      std::istringstream procs(read_small(dir_ / "cgroup.procs"));
      long pid = 0;
      // Pids of 1 and below are skipped: kill with 0 would hit our own process group, and
      // cgroup.procs shows 0 for a process outside our pid namespace.
      while (procs >> pid)
        if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The name must be a full unit name ending in ".scope", as systemd takes the unit type from the
// suffix. The same name is later looked for as the last part of the process's cgroup path.
Result<JobCgroup> job_cgroup_in_user_scope(pid_t pid, const std::string& name) {
  auto mount = cgroup2_mount();
  if (!mount) return err("cgroup v2 is not mounted");
  const char* bus_name = nullptr;
  auto conn = connect_user_manager(&bus_name);
  if (!conn) return std::move(conn).take_error();

  GVariantBuilder pids;
  g_variant_builder_init(&pids, G_VARIANT_TYPE("au"));
  g_variant_builder_add(&pids, "u", static_cast<guint32>(pid));
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a(sv)"));
  g_variant_builder_add(&props, "(sv)", "PIDs", g_variant_builder_end(&pids));
  g_variant_builder_add(&props, "(sv)", "Description", g_variant_new_string("Veltrane Brevan engine job"));
  g_variant_builder_add(&props, "(sv)", "CollectMode", g_variant_new_string("inactive-or-failed"));
  GVariantBuilder aux;
  g_variant_builder_init(&aux, G_VARIANT_TYPE("a(sa(sv))"));
  // Building the tuple consumes both builders, so neither needs clearing. "fail" refuses the start
  // if it conflicts with a job already queued for the unit, and the empty aux array is there
  // because the method's signature requires it.
  GVariant* params = g_variant_new("(ssa(sv)a(sa(sv)))", name.c_str(), "fail", &props, &aux);
  auto started = call_manager(conn->get(), bus_name, "StartTransientUnit", params, G_VARIANT_TYPE("(o)"));
  if (!started) {
    g_dbus_connection_close_sync(conn->get(), nullptr, nullptr);
    return err("the user manager made no scope: " + started.error());
  }
  g_dbus_connection_close_sync(conn->get(), nullptr, nullptr);

  // The manager moves the process when its job runs, which may be after the call answered.
  const auto until = Clock::now() + 5s;
  const std::string proc = std::to_string(pid);
  while (true) {
    auto path = cgroup_of(proc);
    if (!path) return err("the process left before its scope was made");
    // The slash makes the whole last component match: for "job-7.scope", a path ending in
    // "/job-7.scope" fits and "/my-job-7.scope" does not.
    if (path->ends_with("/" + name)) return JobCgroup(JobCgroupKind::UserScope, *mount / path->substr(1));
    if (Clock::now() >= until) return err("the user manager did not move the process into its scope");
    std::this_thread::sleep_for(1ms);
  }
}

Result<JobCgroup> job_cgroup_below_own(pid_t pid, const std::string& name) {
  auto own = own_cgroup_dir();
  if (!own) return std::move(own).take_error();
  const fs::path dir = *own / name;
  // An existing directory makes mkdir fail, so a cgroup that someone else made under this name is
  // never taken over or removed on release.
  if (::mkdir(dir.c_str(), 0755) != 0)
    return err("the job's cgroup could not be made: " + std::string(std::strerror(errno)));
  // Ownership is taken before the process is moved, so if the write below fails, the destructor
  // removes the new directory.
  JobCgroup group(JobCgroupKind::OwnChild, dir);
  int e = 0;
  if (!write_small(dir / "cgroup.procs", std::to_string(pid), &e))
    return err("the job could not be moved into its cgroup: " + std::string(std::strerror(e)));
  return group;
}

Status user_scope_available() {
  if (!cgroup2_mount()) return err("cgroup v2 is not mounted");
  const char* bus_name = nullptr;
  auto conn = connect_user_manager(&bus_name);
  if (!conn) return std::move(conn).take_error();
  // A connection alone proves little, as a session bus can run without a systemd manager on it.
  // Reading a property makes the manager itself answer and changes nothing.
  auto version = call_manager(conn->get(), bus_name, "Get",
                              g_variant_new("(ss)", "org.freedesktop.systemd1.Manager", "Version"),
                              G_VARIANT_TYPE("(v)"), "org.freedesktop.DBus.Properties");
  g_dbus_connection_close_sync(conn->get(), nullptr, nullptr);
  if (!version) return err("no user manager: " + version.error());
  return {};
}

Status own_child_cgroup_available() {
  auto own = own_cgroup_dir();
  if (!own) return std::move(own).take_error();
  // Both rights are needed: writing the directory allows the mkdir, and moving a process between
  // cgroups requires write access to cgroup.procs of their common ancestor, which is this cgroup
  // when the job starts out in it.
  if (::faccessat(AT_FDCWD, own->c_str(), W_OK, AT_EACCESS) != 0 ||
      ::faccessat(AT_FDCWD, (*own / "cgroup.procs").c_str(), W_OK, AT_EACCESS) != 0)
    return err("this process's cgroup " + own->string() + " cannot be written by it");
  return {};
}

}  // namespace vt::platform
