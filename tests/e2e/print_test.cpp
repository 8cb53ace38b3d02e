// Printing end to end: a fixture page calls the printer methods of the real program, which talks
// to a print scheduler of the test's own (cupsd on a loopback port with private folders), which
// hands the jobs to IPP printer emulators (ippeveprinter) on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "harness.h"

using namespace vt::e2e;
using nlohmann::json;
using ::testing::UnorderedElementsAre;

namespace {

fs::path tools_dir() { return fs::path(VT_SOURCE_DIR) / "tests/e2e/tools/print"; }

// Looks in fixed folders instead of PATH, since an ordinary user's PATH often lacks the sbin
// folders where cupsd and lpadmin may live. The first executable match wins, and no match gives
// nullopt.
std::optional<fs::path> find_tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// Binds to port 0 so that the system picks a free port, reads the number back with getsockname,
// and closes the socket so that the server given the number can bind it. Returns 0 if either call
// fails.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// A readiness probe: connecting succeeds once something listens on the port, and the connection is
// closed without a byte sent. A refused connection gives false, so callers poll it through
// wait_until.
bool port_open(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// What an emulator was asked to print: the attributes of each Create-Job or Print-Job request
// as its verbose log shows them ("    name (type) value").
std::vector<fs::path> documents(const fs::path& spool) {
  // Lists the PNG files directly in the spool folder. A folder that does not exist gives an empty
  // list, and the order is whatever the directory yields, so callers compare counts and contents,
  // not positions.
  std::vector<fs::path> out;
  if (fs::exists(spool))
    for (const auto& e : fs::directory_iterator(spool))
      if (e.path().extension() == ".png") out.push_back(e.path());
  return out;
}

// Rows of `ipptool -c` output, by column name.
std::vector<std::map<std::string, std::string>> csv_rows(const std::string& text) {
  std::vector<std::map<std::string, std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> names;
  // Quotes switch the meaning of commas and are dropped themselves: "Lab, A",2 gives the two cells
  // Lab, A and 2.
  auto split = [](const std::string& l) {
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false;
    for (char c : l) {
      if (c == '"') quoted = !quoted;
      else if (c == ',' && !quoted) cells.push_back(std::exchange(cell, {}));
      else cell += c;
    }
    // The last cell has no comma after it, so it is added here. An empty line would give one empty
    // cell, which is why the loop below skips such lines before splitting.
    cells.push_back(cell);
    return cells;
  };
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    auto cells = split(line);
    // The first line that is not empty gives the column names and makes no row.
    if (names.empty()) {
      names = cells;
      continue;
    }
    std::map<std::string, std::string> row;
    // A short line leaves its last columns out of the row, and cells beyond the names are dropped.
    // A reader must therefore expect a column to be absent.
    for (std::size_t i = 0; i < names.size() && i < cells.size(); ++i) row[names[i]] = cells[i];
    rows.push_back(std::move(row));
  }
  return rows;
}

// Returns the first row whose column has exactly this value, or null. The pointer goes into the
// caller's vector, so it holds only while that vector is neither changed nor destroyed.
const std::map<std::string, std::string>* by(const std::vector<std::map<std::string, std::string>>& rows,
                                             const std::string& key, const std::string& value) {
  for (const auto& r : rows) {
    auto it = r.find(key);
    if (it != r.end() && it->second == value) return &r;
  }
  return nullptr;
}

// The form in which the page reports a failed call: the text is the code, a colon and the message
// in one string.
json refused(const std::string& text) { return {{"ok", false}, {"text", text}}; }
const json kSent = {{"ok", true}, {"value", "sent"}};

// An entry exists as soon as its name is looked up in the map, so process stays null until
// StartEmulator has filled it in.
struct Emulator {
  int port = 0;
  fs::path spool, log;
  std::unique_ptr<Process> process;
};

// Builds a private print lab for each test, in a temporary folder and on ports of its own. The
// order matters: the emulators are given the bus address, and the "everywhere" queue asks its
// emulator for its abilities, so bus, emulators, scheduler and queues come up in that order.
class PrintEndToEnd : public ::testing::Test {
 protected:
  // A failed ASSERT leaves only the function it is in, so each helper is wrapped in
  // ASSERT_NO_FATAL_FAILURE to end SetUp as well. GoogleTest still calls TearDown then.
  void SetUp() override {
    for (const char* tool : {"cupsd", "ippeveprinter", "lpadmin", "ipptool", "dbus-daemon"}) {
      auto p = find_tool(tool);
      ASSERT_TRUE(p) << tool << " is missing (packages cups-daemon, cups-client, cups-ipp-utils, dbus)";
      tool_[tool] = *p;
    }
    std::string tmpl = (fs::temp_directory_path() / "vt-print-lab-XXXXXX").string();
    // mkdtemp writes the final name over the X letters, so it needs a string it may change. lab_
    // is set only after it succeeds, and TearDown removes nothing while lab_ is empty.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    lab_ = tmpl;
    // The scheduler runs its backends as an unprivileged user, which must reach the spool.
    ::chmod(lab_.c_str(), 0755);
    for (const char* d : {"root", "spool", "cache", "state", "tmp", "logs", "bus", "home"}) {
      fs::create_directories(lab_ / d);
      ::chmod((lab_ / d).c_str(), 0755);
    }
    ASSERT_NO_FATAL_FAILURE(StartBus());
    for (const char* name : {"plotter", "direct"}) ASSERT_NO_FATAL_FAILURE(StartEmulator(name));
    ASSERT_NO_FATAL_FAILURE(StartScheduler());
    // An IPP Everywhere queue (media from the emulator, image/png passed through) as the default,
    // and a queue without a driver that hands every job attribute on to its emulator.
    ASSERT_NO_FATAL_FAILURE(Admin({"-p", "Lab_Plotter", "-v", EmulatorUri("plotter"), "-m", "everywhere", "-E"}));
    // The default can only be set once the queue exists, so this follows the call that makes it.
    ASSERT_NO_FATAL_FAILURE(Admin({"-d", "Lab_Plotter"}));
    ASSERT_NO_FATAL_FAILURE(Admin({"-p", "Lab_Direct", "-v", EmulatorUri("direct"), "-E"}));
  }

  // Stops things in the reverse of their need: the scheduler first, so it sends nothing to
  // emulators that are going away, and the bus last. After a SetUp that ended early some pointers
  // are still null.
  void TearDown() override {
    if (scheduler_) scheduler_->stop();
    for (auto& [name, e] : emulators_)
      if (e.process) e.process->stop();
    if (bus_) bus_->stop();
    // Setting VT_E2E_KEEP to anything, even an empty value, keeps the folder with its logs. The
    // error_code form stops a failed removal from throwing out of TearDown.
    if (!lab_.empty() && !std::getenv("VT_E2E_KEEP")) {
      std::error_code ec;
      fs::remove_all(lab_, ec);
    }
  }

  // Call it only after StartEmulator for the same name: an unknown name would be added to the map
  // with port 0, and the URI would carry that 0.
  std::string EmulatorUri(const std::string& name) {
    return "ipp://localhost:" + std::to_string(emulators_[name].port) + "/ipp/print";
  }

  void StartBus() {
    // The emulator's service discovery needs a system bus; a private one with nothing on it
    // keeps it from announcing anything.
    bus_socket_ = lab_ / "bus" / "socket";
    // The bus listens only on a socket inside the lab. Programs find it through
    // DBUS_SYSTEM_BUS_ADDRESS, which StartEmulator sets.
    write_file(lab_ / "bus" / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:path=" +
                   bus_socket_.string() +
                   "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                   "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n");
    // With --nofork the daemon stays the process started here, so stopping bus_ stops the bus.
    bus_ = std::make_unique<Process>(
        std::vector<std::string>{tool_["dbus-daemon"], "--config-file=" + (lab_ / "bus" / "bus.conf").string(),
                                 "--nofork"},
        Env(), lab_, lab_ / "logs" / "bus.out", lab_ / "logs" / "bus.err");
    ASSERT_TRUE(wait_until([&] { return fs::exists(bus_socket_); }, 10s)) << slurp(lab_ / "logs" / "bus.err");
  }

  // The port goes into the map entry, where EmulatorUri later finds it. Output and errors share
  // one log, and -vvv makes that log show the job attributes the test searches for.
  void StartEmulator(const std::string& name) {
    Emulator& e = emulators_[name];
    e.port = free_loopback_port();
    e.spool = lab_ / ("ipp-" + name);
    e.log = lab_ / "logs" / ("ipp-" + name + ".log");
    fs::create_directories(e.spool);
    // Env() returns a new map each time, so the bus address added here reaches the emulator alone.
    auto env = Env();
    env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + bus_socket_.string();
    // Jobs end at once (/bin/true as the print command) and their documents stay in the spool.
    e.process = std::make_unique<Process>(
        std::vector<std::string>{tool_["ippeveprinter"], "-p", std::to_string(e.port), "-n", "localhost", "-d",
                                 e.spool.string(), "-k", "-c", "/bin/true", "-f",
                                 "image/png,image/pwg-raster,image/jpeg", "-r", "off", "-vvv", "Lab " + name},
        env, lab_, e.log, e.log);
    ASSERT_TRUE(wait_until([&] { return port_open(e.port); }, 20s)) << slurp(e.log);
  }

  void StartScheduler() {
    cups_port_ = free_loopback_port();
    // No login is asked for, so lpadmin can make queues without a password. The scheduler listens
    // only on 127.0.0.1.
    write_file(lab_ / "root" / "cupsd.conf",
               "Listen 127.0.0.1:" + std::to_string(cups_port_) +
                   "\nBrowsing No\nBrowseLocalProtocols none\nWebInterface No\nDefaultAuthType None\n"
                   "LogLevel debug\n"
                   "<Location />\n  Order allow,deny\n  Allow from 127.0.0.1\n</Location>\n"
                   "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    // Each of these paths leads into the lab, which keeps the scheduler away from the machine's
    // own queues, spool and logs.
    std::string files = "ServerRoot " + (lab_ / "root").string() + "\nRequestRoot " + (lab_ / "spool").string() +
                        "\nCacheDir " + (lab_ / "cache").string() + "\nStateDir " + (lab_ / "state").string() +
                        "\nTempDir " + (lab_ / "tmp").string() + "\nPrintcap " + (lab_ / "printcap").string() +
                        "\nErrorLog " + (lab_ / "logs" / "error_log").string() + "\nAccessLog " +
                        (lab_ / "logs" / "access_log").string() + "\nPageLog " +
                        (lab_ / "logs" / "page_log").string() + "\n";
    // Only a scheduler started by root can switch its helpers to another user, so these settings
    // are left out for an ordinary user.
    if (::getuid() == 0) files += "User lp\nGroup lp\nSystemGroup root\n";
    write_file(lab_ / "root" / "cups-files.conf", files);
    scheduler_ = std::make_unique<Process>(
        std::vector<std::string>{tool_["cupsd"], "-f", "-c", (lab_ / "root" / "cupsd.conf").string(), "-s",
                                 (lab_ / "root" / "cups-files.conf").string()},
        Env(), lab_, lab_ / "logs" / "cupsd.out", lab_ / "logs" / "cupsd.out");
    ASSERT_TRUE(wait_until([&] { return port_open(cups_port_); }, 20s)) << slurp(lab_ / "logs" / "cupsd.out");
  }

  // The server comes before the other options because lpadmin acts on them in order. Without it,
  // the queues would be made on the machine's usual scheduler.
  void Admin(std::vector<std::string> args) {
    std::vector<std::string> argv = {tool_["lpadmin"], "-h", Server()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, Env(), lab_, lab_ / "logs" / "lpadmin.out", lab_ / "logs" / "lpadmin.out");
    // No exit status within the minute and a status other than 0 both count as failure.
    auto st = p.wait(60s);
    ASSERT_TRUE(st.has_value() && *st == 0) << slurp(lab_ / "logs" / "lpadmin.out") << slurp(lab_ / "logs" / "error_log");
  }

  // C.UTF-8 keeps the tools' messages untranslated, and a home inside the lab keeps the user's own
  // CUPS client settings out. It uses lab_, so it is meaningful only once SetUp has made the
  // folder.
  std::map<std::string, std::string> Env() const {
    return {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"HOME", (lab_ / "home").string()}, {"LANG", "C.UTF-8"}};
  }

  // Holds a real port only after StartScheduler. lpadmin, ipptool and the program under test are
  // all pointed at this one address.
  std::string Server() const { return "127.0.0.1:" + std::to_string(cups_port_); }

  // The scheduler's record of every job, by `ipptool` from the CUPS tools.
  std::vector<std::map<std::string, std::string>> SchedulerJobs() {
    Process p({tool_["ipptool"], "-c", "ipp://" + Server() + "/", (tools_dir() / "jobs.test").string()}, Env(), lab_,
              lab_ / "logs" / "jobs.csv", lab_ / "logs" / "ipptool.err");
    // The result is not checked: a run that fails or ends late gives too few rows, and the caller
    // asks again. The file is removed after reading so that the next call cannot take these rows
    // for its own.
    p.wait(30s);
    auto rows = csv_rows(slurp(lab_ / "logs" / "jobs.csv"));
    fs::remove(lab_ / "logs" / "jobs.csv");
    return rows;
  }

  std::map<std::string, fs::path> tool_;
  fs::path lab_, bus_socket_;
  int cups_port_ = 0;
  std::unique_ptr<Process> bus_, scheduler_;
  std::map<std::string, Emulator> emulators_;
};

}  // namespace

// Follows the same three jobs through three places: the page's report, the scheduler's job
// records, and the emulators' spools and logs. The shell is stopped after the first, as the
// scheduler holds the jobs by then.
TEST_F(PrintEndToEnd, APageListsThePrintersAndItsSheetsReachThePrinterWithTheirSettings) {
  Display display;
  ShellHome home;
  fs::path site = home.dir() / "site";
  fs::copy(tools_dir() / "site", site, fs::copy_options::recursive);
  install_report_script(site / "app");
  const std::string sheet = slurp(site / "app" / "plot.png");
  ASSERT_FALSE(sheet.empty());

  auto env = home.env(display, site / "app");
  // The CUPS client library reads this variable. Without it the program would list the printers of
  // the machine the test runs on.
  env["CUPS_SERVER"] = Server();
  // Declared outside the block so that the report outlives the shell process.
  json r;
  {
    Process shell({VT_BINARY}, env, home.dir(), home.dir() / "out.txt", home.dir() / "err.txt");
    auto report = wait_for_report(display, 120s);
    shell.stop();
    ASSERT_TRUE(report) << slurp(home.startup_log()) << slurp(home.dir() / "err.txt");
    r = *report;
  }
  SCOPED_TRACE(r.dump(2));
  // Stops here if the page itself threw, since the fields checked below could then be missing.
  ASSERT_FALSE(r.contains("exception"));
  EXPECT_EQ(r["pngLength"], sheet.size());

  // The list: every queue, the default marked, the emulator's papers; keys in their order.
  ASSERT_EQ(r["list"]["ok"], true);
  const json& list = r["list"]["value"];
  EXPECT_EQ(list["accepts"], "png");
  ASSERT_EQ(list["printers"].size(), 2u);
  // Lab_Direct is expected first although it was made second. It has no driver, so its list of
  // papers is empty. The extra parentheses keep the commas in the braces from splitting the
  // macro's arguments.
  EXPECT_EQ(list["printers"][0], (json{{"name", "Lab_Direct"}, {"default", false}, {"papers", json::array()}}));
  EXPECT_EQ(list["printers"][1]["name"], "Lab_Plotter");
  EXPECT_EQ(list["printers"][1]["default"], true);
  EXPECT_THAT(list["printers"][1]["papers"].get<std::vector<std::string>>(),
              UnorderedElementsAre("iso_a4_210x297mm", "na_letter_8.5x11in", "na_legal_8.5x14in",
                                   "iso_dl_110x220mm", "na_number-10_4.125x9.5in"));
  // The page sends key names as arrays because a parsed json object sorts its keys and would lose
  // the order the page saw.
  EXPECT_EQ(r["listKeys"], (json{"accepts", "printers"}));
  // Inner lists of three items stay arrays. Lists of two that begin with a string would be read as
  // an object, as in the Lab_Direct check.
  EXPECT_EQ(r["printerKeys"], (json{{"name", "default", "papers"}, {"name", "default", "papers"}}));

  EXPECT_EQ(r["plan"], kSent);
  EXPECT_EQ(r["direct"], kSent);
  EXPECT_EQ(r["untitled"], kSent);

  const json& no = r["refusals"];
  const std::string missing = "invalid: missing job", not_png = "invalid: this system prints a PNG";
  // Copies of minus one or one and a half get the same answer as a malformed job, while 0 and 100
  // get the range message: the first two fail as a job, the others as a value.
  const std::map<std::string, std::string> want = {
      {"noHeader", missing},
      {"rawByte", missing},
      {"badEscape", missing},
      {"notAJob", missing},
      {"copiesMinusOne", missing},
      {"copiesOneAndAHalf", missing},
      {"keyTwice", missing},
      {"bodyNotBytes", "invalid: expected bytes"},
      {"emptyBody", "invalid: nothing to print, or too big"},
      {"threeBytes", not_png},
      {"jpeg", not_png},
      {"unknownPrinter", "no_printer: that printer is not on this computer's list"},
      {"printerCase", "no_printer: that printer is not on this computer's list"},
      {"copiesZero", "invalid: copies must be 1 to 99"},
      {"copiesHundred", "invalid: copies must be 1 to 99"},
      {"paperName", "invalid: the paper name has characters a printer name does not"},
      {"paperTooLong", "invalid: the paper name has characters a printer name does not"},
  };
  // The loop finds a case that the page left out or answered differently. The count finds one that
  // the page added without an expected text here.
  EXPECT_EQ(no.size(), want.size());
  for (const auto& [name, text] : want) EXPECT_EQ(no[name], refused(text)) << name;
  // Through the bridge the code is a field of its own, yet the message still begins with it.
  EXPECT_EQ(r["bridgeRefusal"], (json{{"ok", false},
                                      {"code", "no_printer"},
                                      {"message", "no_printer: that printer is not on this computer's list"}}));

  // Every job's private folder is gone.
  for (const auto& e : fs::directory_iterator(home.dir() / "tmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with("veltrane-print-")) << e.path();

  // The scheduler took three jobs with the settings the page asked for.
  std::vector<std::map<std::string, std::string>> jobs;
  // Each attempt stores its rows in jobs, so the rows that met the condition are the ones read
  // below. The shell has stopped, so it can add no more jobs.
  ASSERT_TRUE(wait_until([&] { return (jobs = SchedulerJobs()).size() == 3; }, 30s))
      << slurp(lab_ / "logs" / "error_log");
  // These pointers lead into jobs, which must not be filled again while they are in use.
  auto plan = by(jobs, "job-name", "Site plan 7");
  auto direct = by(jobs, "job-name", "Sheet 2 (draft)");
  // The job sent without a title is expected under this default name.
  auto untitled = by(jobs, "job-name", "Veltrane plot");
  ASSERT_TRUE(plan && direct && untitled);
  // Only the end is compared, because the scheduler writes the host part of the URI itself.
  EXPECT_TRUE(plan->at("job-printer-uri").ends_with("/printers/Lab_Plotter"));
  EXPECT_EQ(plan->at("copies"), "3");
  EXPECT_EQ(plan->at("media"), "iso_a4_210x297mm");  // the listed name, whatever its case in the job
  EXPECT_EQ(plan->at("orientation-requested"), "portrait");
  EXPECT_EQ(plan->at("print-scaling"), "fit");
  EXPECT_EQ(plan->at("document-format"), "image/png");
  EXPECT_TRUE(direct->at("job-printer-uri").ends_with("/printers/Lab_Direct"));
  EXPECT_EQ(direct->at("copies"), "2");
  EXPECT_EQ(direct->at("orientation-requested"), "landscape");
  EXPECT_EQ(direct->at("print-scaling"), "fit");
  EXPECT_EQ(untitled->at("copies"), "1");

  // The emulators received the sheet itself, under its title, with the settings each queue hands on.
  Emulator& p = emulators_["plotter"];
  Emulator& d = emulators_["direct"];
  // Documents are counted per job and not per copy: the plan asks for three copies but leaves one
  // file, as the number travels as an attribute.
  ASSERT_TRUE(wait_until([&] { return documents(p.spool).size() == 1 && documents(d.spool).size() == 2; }, 90s))
      << slurp(lab_ / "logs" / "error_log");
  // Equality byte for byte shows that no filter on the way redrew or converted the PNG.
  for (const auto& doc : documents(p.spool)) EXPECT_EQ(slurp(doc), sheet) << doc;
  for (const auto& doc : documents(d.spool)) EXPECT_EQ(slurp(doc), sheet) << doc;

  // The emulators log requests they serve side by side with their lines mixed, so each log is
  // searched for the attribute lines rather than split into requests. The plotter took one job;
  // of the direct queue's two, only "Sheet 2 (draft)" asked for two copies and landscape.
  auto logged = [](const fs::path& log, std::vector<std::string> lines) {
    return wait_until(
        [&] {
          // The log is read again on each attempt because the emulator may still be writing it.
          const std::string text = slurp(log);
          // The indent and both line breaks are part of the search, so only whole lines match:
          // "copies (integer) 2" is not found in "copies (integer) 20".
          return std::all_of(lines.begin(), lines.end(),
                             [&](const std::string& l) { return text.find("\n    " + l + "\n") != std::string::npos; });
        },
        30s);
  };
  EXPECT_TRUE(logged(p.log, {"job-name (nameWithoutLanguage) Site plan 7"})) << slurp(p.log);
  std::string plotter_log;
  std::size_t media = std::string::npos;
  // Text and offset are set in the same attempt, so the offset belongs to the text that is cut
  // below.
  ASSERT_TRUE(wait_until([&] { return (media = (plotter_log = slurp(p.log)).find("\n    media-col (collection) ")) != std::string::npos; }, 30s))
      << plotter_log;
  // Cuts out the one media-col line. The match starts with a line break, so the search for the
  // line's end begins one character later, or it would find that same break. Sizes are in
  // hundredths of a millimetre: 21000 by 29700 is 210 x 297 mm, the A4 sheet of the plan.
  EXPECT_NE(plotter_log.substr(media, plotter_log.find('\n', media + 1) - media).find("x-dimension=21000 y-dimension=29700"),
            std::string::npos)
      << plotter_log;
  // Both titles are looked for in one log, since this emulator took both jobs of its queue.
  EXPECT_TRUE(logged(d.log, {"job-name (nameWithoutLanguage) Sheet 2 (draft)", "job-name (nameWithoutLanguage) Veltrane plot",
                             "copies (integer) 2", "orientation-requested (enum) landscape", "print-scaling (keyword) fit"}))
      << slurp(d.log);
}
