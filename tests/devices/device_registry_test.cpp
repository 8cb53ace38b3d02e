// The device registry and window queues through the HID and MIDI commands, over scripted
// layers: every reader here is a real "vt-hid" or "vt-midi" thread.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "devices/devices.h"
#include "devices/hid.h"
#include "devices/midi.h"
#include "support/eventually.h"

using namespace vt::devices;
using namespace std::chrono_literals;
using vt::platform::HidDeviceInfo;
using vt::platform::ScriptedHid;
using vt::platform::ScriptedHidDevice;
using vt::platform::ScriptedMidi;

namespace {

using vt::testing::eventually;

// Folds a command's result into one string, so a test can compare success and failure alike: a
// success gives its JSON text, such as "null" or "[]", and the error "closed: ..." becomes "error
// closed: ...".
std::string answer(const vt::shell::CommandResult& r) { return r ? r->json_text() : "error " + r.error(); }

class Registry : public ::testing::Test {
 protected:
  // Builds a fresh, empty state. The test with overlapping opens also calls this by hand, after
  // TearDown, to start each of its later cases with nothing listed or open.
  void SetUp() override {
    hid = std::make_shared<ScriptedHid>();
    midi = std::make_shared<ScriptedMidi>();
    devices = std::make_unique<Devices>(hid, midi);
  }
  void TearDown() override {
    // Every reader ends and closes its device before the layers go.
    close_window_devices(*devices, "app-a-1");
    close_window_devices(*devices, "app-b-1");
    {
      // Entries can outlive both closes above, so what is left gets its stop flag set here. The
      // braces drop the registry lock before the waits below, so a reader that needs it to finish
      // can take it.
      std::lock_guard lock(devices->hid->mu);
      for (auto& [id, e] : devices->hid->entries) e.stop->store(true);
    }
    {
      std::lock_guard lock(devices->midi->mu);
      for (auto& [id, e] : devices->midi->entries) e.stop->store(true);
    }
    // Readers close their devices on their own threads, hence the wait. A device that was never
    // opened passes too, as both of its counts are 0.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(hid->mu);
      for (auto& e : hid->entries) {
        // The layer's mutex is taken first and the device's second. Code that holds both must keep
        // that order, or two threads could block each other.
        std::lock_guard dl(e.device->mu);
        if (e.device->opens != e.device->closes) return false;
      }
      return true;
    })) << "a HID reader never closed its device";
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(midi->mu);
      for (auto& p : midi->ports)
        if (p->opens != p->closes) return false;
      return true;
    })) << "a MIDI reader never closed its port";
  }

  // A 3D mouse at /dev/hidraw<n>, vendor 0x256f, product 0xc600 + n, numbered reports.
  std::shared_ptr<ScriptedHidDevice> add_mouse(int n, std::vector<std::uint8_t> descriptor = {0x85, 0x01}) {
    // The default descriptor consists of a Report ID item (0x85) with id 1, and that item is what
    // makes the reports numbered. The returned pointer lets a test push reports and read the
    // counters even after the device has left the list.
    auto d = std::make_shared<ScriptedHidDevice>();
    d->descriptor = std::move(descriptor);
    // Reader threads of devices opened earlier may be using the layer, so the list changes under
    // its mutex.
    std::lock_guard lock(hid->mu);
    hid->entries.push_back({HidDeviceInfo{"/dev/hidraw" + std::to_string(n), 0x256f,
                                          static_cast<std::uint16_t>(0xc600 + n), {}, L"SpaceMouse", 1, 8},
                            d});
    return d;
  }
  // Gives the id the registry derives for add_mouse(n). The product is written as four hex digits,
  // so n = 8 gives "hid:256f:c608:0", and each n the tests use has an id of its own.
  static std::string mouse_id(int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "hid:256f:%04x:0", 0xc600 + n);
    return buf;
  }
  // Takes the row out of the listing but leaves the device object working. An open reader is not
  // told by this alone: the tests call vt_hid_list afterwards to have the registry notice.
  void unlist_mouse(int n) {
    std::lock_guard lock(hid->mu);
    std::erase_if(hid->entries, [&](const auto& e) { return e.info.path == "/dev/hidraw" + std::to_string(n); });
  }
  // Returns 0 for an unknown id, for a window without a queue and for an empty queue alike, so
  // tests wait for an exact count above 0. It uses find rather than operator[], because polling
  // must not create the entry or queue it looks for.
  std::size_t queued(const std::string& id, const std::string& label) {
    std::lock_guard lock(devices->hid->mu);
    auto it = devices->hid->entries.find(id);
    if (it == devices->hid->entries.end()) return 0;
    auto w = it->second.windows.find(label);
    return w == it->second.windows.end() ? 0 : w->second.size();
  }
  // Takes a pointer to member, so one locked read serves opens, closes and last_timeout_ms, which
  // reader threads write.
  static int count(ScriptedHidDevice& d, int ScriptedHidDevice::*field) {
    std::lock_guard lock(d.mu);
    return d.*field;
  }
  std::string open(const std::string& label, const std::string& id) { return answer(vt_hid_open(*devices, label, id)); }
  // Receiving empties the window's queue: a second call with nothing new in between answers "[]".
  std::string recv(const std::string& label, const std::string& id) { return answer(vt_hid_recv(*devices, label, id)); }

  std::shared_ptr<ScriptedHid> hid;
  std::shared_ptr<ScriptedMidi> midi;
  // Declared after the layers, so it is destroyed before the fixture lets go of them.
  std::unique_ptr<Devices> devices;
};

}  // namespace

TEST_F(Registry, TwoWindowsShareOneReaderAndEachGetsEveryReport) {
  auto mouse = add_mouse(0);
  const auto id = mouse_id(0);
  EXPECT_EQ(open("app-a-1", id), "null");
  EXPECT_EQ(open("app-b-1", id), "null");
  // The second window joined the running reader. A second open of the device would show as 2 here.
  EXPECT_EQ(count(*mouse, &ScriptedHidDevice::opens), 1);

  // The first byte is the report id and the rest is data: 0x10, 0x00, 0xF0, 0xFF come back as 16,
  // 0, 240, 255.
  mouse->push({0x01, 0x10, 0x00, 0xF0, 0xFF});
  ASSERT_TRUE(eventually([&] { return queued(id, "app-b-1") == 1; }));
  const std::string report = R"([{"reportId":1,"bytes":[16,0,240,255]}])";
  EXPECT_EQ(recv("app-a-1", id), report);
  EXPECT_EQ(recv("app-b-1", id), report);
  EXPECT_EQ(recv("app-a-1", id), "[]");

  EXPECT_EQ(answer(vt_hid_close(*devices, "app-a-1", id)), "null");
  EXPECT_EQ(recv("app-a-1", id), "error closed: this device is not open");
  mouse->push({0x02, 0x07});
  ASSERT_TRUE(eventually([&] { return queued(id, "app-b-1") == 1; }));
  EXPECT_EQ(recv("app-b-1", id), R"([{"reportId":2,"bytes":[7]}])");
  // One window has closed, but the other still reads, so the device must stay open.
  EXPECT_EQ(count(*mouse, &ScriptedHidDevice::closes), 0);

  EXPECT_EQ(answer(vt_hid_close(*devices, "app-b-1", id)), "null");
  // The close command answers before the reader thread has closed the device, so the count has to
  // be waited for.
  EXPECT_TRUE(eventually([&] { return count(*mouse, &ScriptedHidDevice::closes) == 1; }));
  EXPECT_EQ(recv("app-b-1", id), "error closed: this device is not open");
  EXPECT_EQ(answer(vt_hid_close(*devices, "app-b-1", id)), "null");  // nothing open: still null
}

TEST_F(Registry, TheSameWindowOpeningTwiceKeepsItsUnreadReports) {
  auto mouse = add_mouse(0);
  const auto id = mouse_id(0);
  ASSERT_EQ(open("app-a-1", id), "null");
  mouse->push({0x01, 0xAA});
  mouse->push({0x01, 0xBB});
  ASSERT_TRUE(eventually([&] { return queued(id, "app-a-1") == 2; }));
  // Opening again answers as a first open does, but starts no second reader and keeps the queue:
  // 0xAA and 0xBB are still there as 170 and 187.
  EXPECT_EQ(open("app-a-1", id), "null");
  EXPECT_EQ(count(*mouse, &ScriptedHidDevice::opens), 1);
  EXPECT_EQ(recv("app-a-1", id), R"([{"reportId":1,"bytes":[170]},{"reportId":1,"bytes":[187]}])");
}

TEST_F(Registry, ANinthDeviceIsRefusedWhileJoiningOneOfTheEightAndMidiStillWork) {
  for (int n = 0; n < 9; ++n) add_mouse(n);
  for (int n = 0; n < 8; ++n) ASSERT_EQ(open("app-a-1", mouse_id(n)), "null") << n;
  EXPECT_EQ(open("app-a-1", mouse_id(8)), "error limit: too many devices are open");
  // A window that has nothing open is refused too, so the limit counts devices over all windows,
  // not per window.
  EXPECT_EQ(open("app-b-1", mouse_id(8)), "error limit: too many devices are open");
  // Joining mouse 3 adds a window to an existing entry, so the number of entries stays at eight
  // and the limit does not apply.
  EXPECT_EQ(open("app-b-1", mouse_id(3)), "null");
  {
    // The refused opens must leave nothing behind. An entry for mouse 8 would make nine.
    std::lock_guard lock(devices->hid->mu);
    EXPECT_EQ(devices->hid->entries.size(), 8u);
    EXPECT_EQ(devices->hid->entries.count(mouse_id(8)), 0u);
  }
  // MIDI ports have a registry of their own, so eight open HID devices do not use up its places.
  // The id comes from the address that ends the port name, 24:0.
  midi->add("Keys:Keys MIDI 1 24:0");
  EXPECT_EQ(answer(vt_midi_open(*devices, "app-a-1", "midi:24:0")), "null");
}

TEST_F(Registry, AWindowThatDoesNotReadGetsTheNewest256OldestFirst) {
  auto mouse = add_mouse(0);
  const auto id = mouse_id(0);
  ASSERT_EQ(open("app-a-1", id), "null");
  ASSERT_EQ(open("app-b-1", id), "null");
  // Each report carries its own index, high byte first, so a received report shows which push it
  // came from. Report 299 is 0x01, 0x2b.
  for (int i = 0; i < 300; ++i)
    mouse->push({0x01, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xff)});
  // The last report has reached the queue once the queue ends with it.
  ASSERT_TRUE(eventually([&] {
    // Waiting for a size of 256 would not do: the queue is already that long after report 255,
    // while 44 more are still to come and push out the oldest.
    std::lock_guard lock(devices->hid->mu);
    const auto& q = devices->hid->entries[id].windows["app-a-1"];
    return !q.empty() && q.back().bytes == vt::Bytes{0x01, 0x2b};
  }));
  auto got = vt_hid_recv(*devices, "app-a-1", id);
  ASSERT_TRUE(got);
  auto items = got->json();
  ASSERT_EQ(items.size(), 256u);
  for (std::size_t k = 0; k < items.size(); ++k) {
    // Of 300 reports the first 300 - 256 = 44 were dropped, so item 0 is report 44 and item 255 is
    // report 299.
    int i = 44 + static_cast<int>(k);
    ASSERT_EQ(items[k]["bytes"], nlohmann::json({i >> 8, i & 0xff})) << k;
  }
  // The other window has a queue with its own cap, and reading the first one took nothing from it.
  EXPECT_EQ(vt_hid_recv(*devices, "app-b-1", id)->json().size(), 256u);
}

TEST_F(Registry, GoneIsAnsweredOncePerWindowThenClosed) {
  auto mouse = add_mouse(0);
  const auto id = mouse_id(0);
  ASSERT_EQ(open("app-a-1", id), "null");
  ASSERT_EQ(open("app-b-1", id), "null");
  mouse->push({0x01, 0x01});
  ASSERT_TRUE(eventually([&] { return queued(id, "app-a-1") == 1; }));

  unlist_mouse(0);
  // The listing is what finds the mouse missing: the registry compares its open entries with the
  // rows, marks the entry gone and has its reader stop.
  EXPECT_EQ(answer(vt_hid_list(*devices)), "[]");
  EXPECT_TRUE(eventually([&] { return count(*mouse, &ScriptedHidDevice::closes) == 1; }));
  // The unread report never reaches the page.
  EXPECT_EQ(recv("app-a-1", id), "error gone: the device was unplugged");
  EXPECT_EQ(recv("app-a-1", id), "error closed: this device is not open");
  {
    // The gone entry has to stay until its last window has been told. Removing it at the first
    // answer would give app-b-1 "closed" instead of "gone".
    std::lock_guard lock(devices->hid->mu);
    EXPECT_EQ(devices->hid->entries.count(id), 1u);  // app-b-1 has not heard yet
  }
  EXPECT_EQ(recv("app-b-1", id), "error gone: the device was unplugged");
  EXPECT_EQ(recv("app-b-1", id), "error closed: this device is not open");
  // This lock lasts to the end of the test body and is released before TearDown takes the same
  // mutex.
  std::lock_guard lock(devices->hid->mu);
  EXPECT_TRUE(devices->hid->entries.empty());
}

TEST_F(Registry, AFailingReadMarksTheDeviceGone) {
  auto mouse = add_mouse(0);
  const auto id = mouse_id(0);
  ASSERT_EQ(open("app-a-1", id), "null");
  // Makes the reader's next read fail. No listing is asked for here, so the mark can come from the
  // reader alone.
  mouse->unplug();
  EXPECT_TRUE(eventually([&] { return count(*mouse, &ScriptedHidDevice::closes) == 1; }));
  // Closing the device and marking the entry are separate steps of the reader, so each is waited
  // for on its own and the test assumes no order between them.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(devices->hid->mu);
    return devices->hid->entries[id].gone;
  }));
  EXPECT_EQ(recv("app-a-1", id), "error gone: the device was unplugged");
  EXPECT_EQ(recv("app-a-1", id), "error closed: this device is not open");
}

TEST_F(Registry, GoneEntriesCountTowardTheLimitUntilANewOpenRemovesThem) {
  std::vector<std::shared_ptr<ScriptedHidDevice>> mice;
  for (int n = 0; n < 9; ++n) mice.push_back(add_mouse(n));
  for (int n = 0; n < 8; ++n) ASSERT_EQ(open("app-a-1", mouse_id(n)), "null");
  // A second window on mouse 0 is needed to show later what becomes of a queue whose owner did not
  // ask for the new open.
  ASSERT_EQ(open("app-b-1", mouse_id(0)), "null");
  mice[0]->unplug();  // its reader marks it gone
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(devices->hid->mu);
    return devices->hid->entries[mouse_id(0)].gone;
  }));
  // Neither window has received the "gone" answer yet, so the entry of mouse 0 still holds its
  // place and there are eight.
  EXPECT_EQ(open("app-a-1", mouse_id(8)), "error limit: too many devices are open");

  // Plugged in again and listed: a new open drops the gone entry and starts a new reader.
  unlist_mouse(0);
  // The new device has the same id as the old one but is another object with its own counters, so
  // an open counted on it proves that a new reader started.
  auto fresh = add_mouse(0);
  EXPECT_EQ(open("app-a-1", mouse_id(0)), "null");
  EXPECT_EQ(count(*fresh, &ScriptedHidDevice::opens), 1);
  // app-b-1's queue went with the gone entry.
  EXPECT_EQ(recv("app-b-1", mouse_id(0)), "error closed: this device is not open");
  fresh->push({0x01, 0x05});
  ASSERT_TRUE(eventually([&] { return queued(mouse_id(0), "app-a-1") == 1; }));
  EXPECT_EQ(recv("app-a-1", mouse_id(0)), R"([{"reportId":1,"bytes":[5]}])");
}

TEST_F(Registry, ADestroyedWindowStopsOnlyTheDevicesNoOtherWindowReads) {
  auto shared = add_mouse(0);
  auto alone = add_mouse(1);
  ASSERT_EQ(open("app-a-1", mouse_id(0)), "null");
  ASSERT_EQ(open("app-b-1", mouse_id(0)), "null");
  ASSERT_EQ(open("app-a-1", mouse_id(1)), "null");
  midi->add("Keys:Keys MIDI 1 24:0");
  ASSERT_EQ(answer(vt_midi_open(*devices, "app-a-1", "midi:24:0")), "null");

  close_window_devices(*devices, "app-a-1");
  // No other window reads this mouse, so its reader ends. The shared one is checked below to be
  // still running, with no close counted.
  EXPECT_TRUE(eventually([&] { return count(*alone, &ScriptedHidDevice::closes) == 1; }));
  EXPECT_TRUE(eventually([&] { return midi->close_count("Keys:Keys MIDI 1 24:0") == 1; }));
  EXPECT_EQ(recv("app-a-1", mouse_id(0)), "error closed: this device is not open");
  EXPECT_EQ(recv("app-a-1", mouse_id(1)), "error closed: this device is not open");
  // A new report proves that the shared reader still delivers, which a close count of 0 alone
  // would not show.
  shared->push({0x01, 0x09});
  ASSERT_TRUE(eventually([&] { return queued(mouse_id(0), "app-b-1") == 1; }));
  EXPECT_EQ(recv("app-b-1", mouse_id(0)), R"([{"reportId":1,"bytes":[9]}])");
  EXPECT_EQ(count(*shared, &ScriptedHidDevice::closes), 0);
}

TEST_F(Registry, AReaderReportingAfterTheDeadlineClosesItsDevice) {
  auto mouse = add_mouse(0);
  // The opening command waits this long for the reader to report. It is shortened so that the test
  // reaches the deadline quickly.
  devices->open_wait = 50ms;
  std::promise<void> release;
  // The hook is stored as a copyable function, and a plain future cannot be copied into it; a
  // shared one can.
  auto released = release.get_future().share();
  hid->on_open = [released] { released.wait(); };
  EXPECT_EQ(open("app-a-1", mouse_id(0)), "error failed: the device did not open in time");
  {
    // The entry is already removed at the deadline, while the reader is still held in the layer.
    // The late reader therefore has no entry to report to and must close the device itself.
    std::lock_guard lock(devices->hid->mu);
    EXPECT_TRUE(devices->hid->entries.empty());
  }
  release.set_value();
  EXPECT_TRUE(eventually([&] { return count(*mouse, &ScriptedHidDevice::opens) == 1; }));
  EXPECT_TRUE(eventually([&] { return count(*mouse, &ScriptedHidDevice::closes) == 1; }));
  // Cleared after the close has been seen, when the reader has left the hook.
  hid->on_open = nullptr;
  // It never read: the stop flag was set before its first read.
  EXPECT_EQ(count(*mouse, &ScriptedHidDevice::last_timeout_ms), -1);
}

TEST_F(Registry, FailedOpensLeaveNoEntry) {
  add_mouse(0);
  // An id that no row has answers "gone", while an open that the layer refuses answers "failed"
  // with the layer's own message, as below.
  EXPECT_EQ(open("app-a-1", "hid:0000:0000:0"), "error gone: the device is not plugged in");
  hid->open_error = "could not open the device: Permission denied";
  EXPECT_EQ(open("app-a-1", mouse_id(0)), "error failed: could not open the device: Permission denied");
  hid->open_error.reset();
  midi->add("Keys:Keys MIDI 1 24:0");
  midi->open_error = "MidiInAlsa::openPort: ALSA error making port connection.";
  EXPECT_EQ(answer(vt_midi_open(*devices, "app-a-1", "midi:24:0")),
            "error failed: MidiInAlsa::openPort: ALSA error making port connection.");
  midi->open_error.reset();
  EXPECT_EQ(answer(vt_midi_open(*devices, "app-a-1", "midi:99:0")), "error gone: the device is not plugged in");
  std::lock_guard lock(devices->hid->mu);
  EXPECT_TRUE(devices->hid->entries.empty());
  std::lock_guard mlock(devices->midi->mu);
  EXPECT_TRUE(devices->midi->entries.empty());
}

// What the registry answers when opens, failures and listings overlap. Each case writes what
// it saw, in order; the reader threads are real, the HID layer is scripted.
TEST_F(Registry, OverlappingOpensFailuresAndListingsTellTheTruth) {
  // The first open of the layer waits in the layer until the test lets it go.
  struct Stall {
    std::promise<void> release;
    // Members are initialized in the order they are declared, so release must stay above this
    // line.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    std::atomic<bool> waiting{false};  // the stalled open is in the layer
  };
  const std::string denied = "could not open the device: Permission denied";
  // Both this and has_entry take the registry's mutex themselves, so neither may be called while
  // it is held.
  auto entries = [&] {
    std::lock_guard lock(devices->hid->mu);
    return devices->hid->entries.size();
  };
  auto has_entry = [&](const std::string& id) {
    std::lock_guard lock(devices->hid->mu);
    return devices->hid->entries.contains(id);
  };
  auto stall_first_open = [&] {
    // The hook shares ownership of the stall, because it stays installed after the case has
    // returned and its local variables are gone.
    auto stall = std::make_shared<Stall>();
    hid->on_open = [stall] {
      // exchange returns true to the first caller and false to later ones, so one open stalls and
      // any other passes straight through.
      if (!stall->first.exchange(false)) return;
      stall->waiting = true;
      stall->released.wait();
    };
    return stall;
  };
  // Takes the layer's mutex because a reader may be in the middle of an open when the error is
  // changed.
  auto set_open_error = [&](std::optional<std::string> e) {
    std::lock_guard lock(hid->mu);
    hid->open_error = std::move(e);
  };
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> run;
    std::vector<std::string> expected;
  } cases[] = {
      {"a window joins an open that then fails",
       [&] {
         add_mouse(0);
         const auto id = mouse_id(0);
         auto stall = stall_first_open();
         set_open_error(denied);
         // The call blocks until its open is decided, so it needs a thread of its own while the
         // test goes on to arrange the second window.
         auto a = std::async(std::launch::async, [&] { return open("app-a-1", id); });
         // Waits until the first open is really in the layer. Otherwise app-b-1 might come first
         // and there would be no open to join.
         EXPECT_TRUE(eventually([&] { return has_entry(id) && stall->waiting; }));
         auto b = std::async(std::launch::async, [&] { return open("app-b-1", id); });
         // The label among the entry's windows shows that app-b-1 has joined. If the stall were
         // released earlier, the first open could fail before that, and the second would be a
         // separate open.
         EXPECT_TRUE(eventually([&] {
           std::lock_guard lock(devices->hid->mu);
           auto it = devices->hid->entries.find(id);
           return it != devices->hid->entries.end() && it->second.windows.contains("app-b-1");
         }));
         stall->release.set_value();
         // Both openers must get the reason of the one failed open; each get() waits for its
         // answer.
         std::vector<std::string> seen = {"a: " + a.get(), "b: " + b.get()};
         seen.push_back("entries: " + std::to_string(entries()));
         seen.push_back("b reads: " + recv("app-b-1", id));
         set_open_error(std::nullopt);
         return seen;
       },
       {"a: error failed: " + denied, "b: error failed: " + denied, "entries: 0",
        "b reads: error closed: this device is not open"}},
      {"a late failure meets a newer entry for the id",
       [&] {
         auto mouse = add_mouse(0);
         const auto id = mouse_id(0);
         auto stall = stall_first_open();
         auto a = std::async(std::launch::async, [&] { return open("app-a-1", id); });
         EXPECT_TRUE(eventually([&] { return has_entry(id) && stall->waiting; }));
         // The opener's window closes it while it opens; another window opens the id anew.
         EXPECT_EQ(answer(vt_hid_close(*devices, "app-a-1", id)), "null");
         // The close removed the first entry, so this starts a second reader for the id instead of
         // joining the stalled one.
         std::vector<std::string> seen = {"b: " + open("app-b-1", id)};
         // Set after app-b-1 has opened and before the stall ends, so the error reaches the first
         // open alone.
         set_open_error(denied);
         stall->release.set_value();
         seen.push_back("a: " + a.get());
         set_open_error(std::nullopt);
         // If the late failure had removed or marked the newer entry, this report (0x42, read as
         // 66) would not arrive.
         mouse->push({0x01, 0x42});
         EXPECT_TRUE(eventually([&] { return queued(id, "app-b-1") == 1; }));
         seen.push_back("b reads: " + recv("app-b-1", id));
         return seen;
       },
       {"b: null", "a: error failed: " + denied, R"(b reads: [{"reportId":1,"bytes":[66]}])"}},
      {"a failed listing with two open controllers",
       [&] {
         auto m0 = add_mouse(0);
         auto m1 = add_mouse(1);
         std::vector<std::string> seen = {"open 0: " + open("app-a-1", mouse_id(0)),
                                          "open 1: " + open("app-a-1", mouse_id(1))};
         {
           std::lock_guard lock(hid->mu);
           // A failed enumeration answers "[]", just as an empty one does, but it must not count
           // as proof that the open devices are gone. The reports pushed next show that both
           // readers still run.
           hid->enumerate_error = "no udev";
         }
         seen.push_back("list: " + answer(vt_hid_list(*devices)));
         m0->push({0x01, 0x10});
         m1->push({0x01, 0x11});
         EXPECT_TRUE(eventually(
             [&] { return queued(mouse_id(0), "app-a-1") == 1 && queued(mouse_id(1), "app-a-1") == 1; }));
         seen.push_back("read 0: " + recv("app-a-1", mouse_id(0)));
         seen.push_back("read 1: " + recv("app-a-1", mouse_id(1)));
         // A controller whose own read fails is gone; the other stays.
         m1->unplug();
         EXPECT_TRUE(eventually([&] {
           std::lock_guard lock(devices->hid->mu);
           return devices->hid->entries.at(mouse_id(1)).gone;
         }));
         // The earlier read took the only report, so "[]" here means open with nothing new, not
         // closed.
         seen.push_back("read 0: " + recv("app-a-1", mouse_id(0)));
         seen.push_back("read 1: " + recv("app-a-1", mouse_id(1)));
         // A listing that works and lacks a controller: that one is gone.
         {
           std::lock_guard lock(hid->mu);
           hid->enumerate_error.reset();
         }
         unlist_mouse(0);
         unlist_mouse(1);
         // The same "[]" as before, but this listing succeeded, so the missing mouse 0 is now
         // marked gone. The entry of mouse 1 went when its one window was told.
         seen.push_back("list: " + answer(vt_hid_list(*devices)));
         seen.push_back("read 0: " + recv("app-a-1", mouse_id(0)));
         return seen;
       },
       {"open 0: null", "open 1: null", "list: []", R"(read 0: [{"reportId":1,"bytes":[16]}])",
        R"(read 1: [{"reportId":1,"bytes":[17]}])", "read 0: []", "read 1: error gone: the device was unplugged",
        "list: []", "read 0: error gone: the device was unplugged"}},
  };
  bool first = true;
  for (auto& c : cases) {
    if (!first) {
      // The framework runs these once for the whole test, so between cases they are called by
      // hand. The lambdas reach the layers through the fixture and therefore see the new ones.
      TearDown();
      SetUp();
    }
    first = false;
    EXPECT_EQ(c.run(), c.expected) << c.name;
  }
}

TEST_F(Registry, ReportsAreSplitByWhatTheDescriptorSays) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> descriptor;
    bool descriptor_fails;
    std::string want;
  };
  // With a Report ID item (0x85) the first byte is the id. Without one the id is 0 and all bytes
  // are data, so 03 01 02 gives [3,1,2]. A descriptor that cannot be read is treated as numbered.
  const Case cases[] = {
      {"numbered", {0x05, 0x01, 0x85, 0x03}, false, R"([{"reportId":3,"bytes":[1,2]},{"reportId":7,"bytes":[]}])"},
      {"unnumbered", {0x05, 0x01, 0x09, 0x08}, false,
       R"([{"reportId":0,"bytes":[3,1,2]},{"reportId":0,"bytes":[7]}])"},
      {"unreadable descriptor", {}, true, R"([{"reportId":3,"bytes":[1,2]},{"reportId":7,"bytes":[]}])"},
  };
  // Each case gets its own mouse, because those of the earlier cases are still open.
  int n = 0;
  for (const auto& c : cases) {
    auto mouse = add_mouse(n, c.descriptor);
    // Has to be set before the open below, when the reader is started.
    mouse->descriptor_fails = c.descriptor_fails;
    ASSERT_EQ(open("app-a-1", mouse_id(n)), "null") << c.what;
    mouse->push({0x03, 0x01, 0x02});
    // A report of a single byte is the edge case: numbered it is id 7 with no data, unnumbered it
    // is id 0 with the data 7.
    mouse->push({0x07});
    ASSERT_TRUE(eventually([&] { return queued(mouse_id(n), "app-a-1") == 2; })) << c.what;
    EXPECT_EQ(recv("app-a-1", mouse_id(n)), c.want) << c.what;
    EXPECT_EQ(count(*mouse, &ScriptedHidDevice::last_timeout_ms), 100) << c.what;
    ++n;
  }
}

TEST_F(Registry, MidiMessagesReachTheQueuesThroughTheCallbackFilters) {
  const std::string port = "Keys:Keys MIDI 1 24:0";
  auto keys = midi->add(port);
  ASSERT_EQ(answer(vt_midi_open(*devices, "app-a-1", "midi:24:0")), "null");
  ASSERT_EQ(answer(vt_midi_open(*devices, "app-b-1", "midi:24:0")), "null");
  EXPECT_EQ(midi->open_count(port), 1);
  // Four of the eleven messages pass: a note on, a program change, start (0xFA) and stop (0xFC).
  // Dropped are clock (0xF8), active sensing (0xFE), the system exclusive message, a lone 0xF7,
  // the empty message, one that begins with a data byte (0x40) and a note on with a byte too many.
  for (std::vector<std::uint8_t> m : std::vector<std::vector<std::uint8_t>>{
           {0x90, 60, 100}, {0xF8}, {0xFE}, {0xF0, 0x7E, 0xF7}, {0xF7}, {}, {0x40, 0x01}, {0x90, 1, 2, 3},
           {0xC0, 5}, {0xFA}, {0xFC}})
    midi->send(port, m);
  const std::string want = R"([{"bytes":[144,60,100],"t":0.0},{"bytes":[192,5],"t":0.0},)"
                           R"({"bytes":[250],"t":0.0},{"bytes":[252],"t":0.0}])";
  // Read without waiting, so the test relies on the messages being in the queues once send has
  // returned.
  EXPECT_EQ(answer(vt_midi_recv(*devices, "app-a-1", "midi:24:0")), want);
  EXPECT_EQ(answer(vt_midi_recv(*devices, "app-b-1", "midi:24:0")), want);

  // Unplugged: arrays until a listing no longer holds the port, then gone once per window.
  midi->remove(port);
  // Removing a port causes no failing read as it does with HID, so until the next listing the
  // window sees an open port with nothing to read.
  EXPECT_EQ(answer(vt_midi_recv(*devices, "app-a-1", "midi:24:0")), "[]");
  EXPECT_EQ(answer(vt_midi_list(*devices)), "[]");
  EXPECT_EQ(answer(vt_midi_recv(*devices, "app-a-1", "midi:24:0")), "error gone: the device was unplugged");
  EXPECT_EQ(answer(vt_midi_recv(*devices, "app-a-1", "midi:24:0")), "error closed: this device is not open");
  EXPECT_EQ(answer(vt_midi_recv(*devices, "app-b-1", "midi:24:0")), "error gone: the device was unplugged");
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(midi->mu);
    return keys->closes == 1;
  }));
}

TEST_F(Registry, MidiListingAnswersRowsInOrder) {
  midi->add("Midi Through:Midi Through Port-0 14:0");
  // This name does not end in an address, so no id can be made from it and the port gets no row.
  // The two "Pads" ports share a name and differ by address alone.
  midi->add("no address");
  midi->add("Pads:Pads MIDI 1 28:0");
  midi->add("Pads:Pads MIDI 1 28:1");
  EXPECT_EQ(answer(vt_midi_list(*devices)),
            R"([{"id":"midi:14:0","name":"Midi Through:Midi Through Port-0","manufacturer":""},)"
            R"({"id":"midi:28:0","name":"Pads:Pads MIDI 1","manufacturer":""},)"
            R"({"id":"midi:28:1","name":"Pads:Pads MIDI 1","manufacturer":""}])");
}

TEST_F(Registry, HidListingAnswersRowsWithoutPaths) {
  add_mouse(0);
  // The ids are hex and the numbers decimal: 0x256f is 9583 and 0xc600 is 50688.
  EXPECT_EQ(answer(vt_hid_list(*devices)),
            R"([{"id":"hid:256f:c600:0","vendorId":9583,"productId":50688,"productName":"SpaceMouse",)"
            R"("usagePage":1,"usage":8}])");
  EXPECT_EQ(answer(vt_hid_blocked(*devices)), "0");
  // With nothing blocked the rule is an empty JSON string, not null or an error.
  EXPECT_EQ(answer(vt_hid_rule(*devices)), R"("")");
  hid->blocked_paths = {"/dev/hidraw0"};
  EXPECT_EQ(answer(vt_hid_blocked(*devices)), "1");
  // The rule names the blocked device by vendor and product in hex, as udev matches them, not by
  // its path.
  EXPECT_EQ(answer(vt_hid_rule(*devices)),
            R"("KERNEL==\"hidraw*\", ATTRS{idVendor}==\"256f\", ATTRS{idProduct}==\"c600\", TAG+=\"uaccess\"\n")");
}

// The identity rule, on the registry alone: a reader whose entry was replaced under its id
// neither delivers into nor marks the newer entry.
TEST(RegistryIdentity, AnEndingReaderNeverWritesIntoANewerEntryOfItsId) {
  DeviceRegistry<HidReport> registry;
  OpenDevice<HidReport> old_entry;
  // Copied before the entry is moved into the registry. Both copies refer to one flag, and that
  // flag tells the registry which entry a reader belongs to.
  StopFlag old_stop = old_entry.stop;
  // Indexing creates the window's empty queue; without it there would be nowhere to deliver.
  old_entry.windows["app-a-1"];
  registry.entries.emplace("hid:0001:0002:0", std::move(old_entry));
  deliver_to_windows(registry, "hid:0001:0002:0", old_stop, HidReport{1, {1}});
  EXPECT_EQ(registry.entries["hid:0001:0002:0"].windows["app-a-1"].size(), 1u);

  // Replaced, as a new open after a gone entry does.
  registry.entries.erase("hid:0001:0002:0");
  OpenDevice<HidReport> newer;
  newer.windows["app-a-1"];
  StopFlag new_stop = newer.stop;
  registry.entries.emplace("hid:0001:0002:0", std::move(newer));

  // The id matches but the flag is the old entry's, so the report is dropped and the newer queue
  // stays empty.
  deliver_to_windows(registry, "hid:0001:0002:0", old_stop, HidReport{1, {2}});
  // Still sets the caller's own flag, as checked below, but leaves the newer entry's gone mark and
  // flag alone.
  mark_own_entry_gone(registry, "hid:0001:0002:0", old_stop);
  const auto& entry = registry.entries["hid:0001:0002:0"];
  EXPECT_TRUE(entry.windows.at("app-a-1").empty());
  EXPECT_FALSE(entry.gone);
  EXPECT_FALSE(new_stop->load());
  EXPECT_TRUE(old_stop->load());

  // With the matching flag delivery works again, so the empty queue above was due to the flag and
  // not to a broken entry.
  deliver_to_windows(registry, "hid:0001:0002:0", new_stop, HidReport{1, {3}});
  EXPECT_EQ(entry.windows.at("app-a-1").size(), 1u);
  deliver_to_windows(registry, "hid:other", new_stop, HidReport{1, {3}});  // no entry: nothing
}
