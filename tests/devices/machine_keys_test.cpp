// Machine keys in a scripted credential store: who may set them, what a key may be, and that a
// key is never answered.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devices/machines.h"

namespace vt::devices {
namespace {

using platform::CredentialError;
using platform::ScriptedCredentialStore;

// The store entry where the tests expect the key of machine `mk3-a`. Peeking at it reads the store
// directly, because the `vt_machine_key_*` calls answer at most whether a key exists.
const platform::CredentialKey kEntry{"Veltrane Brevan machines", "mk3-a"};

// `store` comes before `machines` because members are built in that order and `machines` takes the
// pointer. The test keeps its own share so that it can script failures and count calls.
struct Fixture {
  std::shared_ptr<ScriptedCredentialStore> store = std::make_shared<ScriptedCredentialStore>();
  Machines machines{store};
};

// Each refused row breaks one condition and keeps the others valid, so its error belongs to that
// check. The key lengths sit on the limit: 201 characters are refused and 200 are stored.
TEST(MachineKeys, SetChecksInOrder) {
  struct Case {
    bool suite;
    const char* window;
    std::string id, key;
    const char* error;  // null: stored
  } cases[] = {
      {false, "main", "mk3-a", "key", "off: not the suite"},
      {true, "app-slicer-1", "mk3-a", "key", "not_allowed: keys are set in Brevan's own window"},
      {true, "main", "mk3-a", std::string(201, 'k'), "bad key"},
      {true, "main", "mk3-a", "a b", "bad key"},
      {true, "main", "mk3-a", "", "bad key"},
      {true, "main", "MK3", "key", "bad machine id"},
      {true, "main", "-ab", "key", "bad machine id"},
      {true, "main", "mk3-a", std::string(200, '~'), nullptr},
  };
  for (const auto& c : cases) {
    // A new store for each row keeps the write count at 0 and the entry empty at the start.
    Fixture f;
    auto got = vt_machine_key_set(f.machines, c.suite, c.window, c.id, c.key);
    if (c.error) {
      ASSERT_FALSE(got) << c.id << " " << c.key;
      EXPECT_EQ(got.error(), c.error);
      // A refusal has to come before the store is touched, not after a failed write.
      EXPECT_EQ(f.store->calls(ScriptedCredentialStore::Op::Write), 0);
    } else {
      ASSERT_TRUE(got) << got.error();
      // Success answers null, so the key is not echoed to the caller.
      EXPECT_EQ(got->json(), nullptr);
      EXPECT_EQ(f.store->peek(kEntry), c.key);
    }
  }
}

TEST(MachineKeys, HasForgetAndStoreFailures) {
  Fixture f;
  ASSERT_TRUE(vt_machine_key_set(f.machines, true, "main", "mk3-a", "first"));
  // A second set replaces the first key without an error.
  ASSERT_TRUE(vt_machine_key_set(f.machines, true, "main", "mk3-a", "second"));
  EXPECT_EQ(f.store->peek(kEntry), "second");
  EXPECT_EQ(vt_machine_key_has(f.machines, true, "mk3-a")->json(), true);
  EXPECT_EQ(vt_machine_key_has(f.machines, true, "other-1")->json(), false);
  EXPECT_EQ(vt_machine_key_forget(f.machines, true, "mk3-a")->json(), nullptr);
  EXPECT_EQ(vt_machine_key_has(f.machines, true, "mk3-a")->json(), false);
  // Forgetting a key that was never set succeeds, so callers need not ask first.
  EXPECT_EQ(vt_machine_key_forget(f.machines, true, "never-1")->json(), nullptr);
  EXPECT_EQ(vt_machine_key_has(f.machines, true, "ab").error(), "bad machine id");
  EXPECT_EQ(vt_machine_key_forget(f.machines, true, "ab").error(), "bad machine id");
  EXPECT_EQ(vt_machine_key_has(f.machines, false, "mk3-a").error(), "off: not the suite");
  EXPECT_EQ(vt_machine_key_forget(f.machines, false, "mk3-a").error(), "off: not the suite");

  // A store failure is worded without the key.
  f.store->fail_next(ScriptedCredentialStore::Op::Write, {CredentialError::Kind::Refused, "the collection is locked"});
  // The store's own text follows a fixed prefix, and the key appears in neither.
  auto refused = vt_machine_key_set(f.machines, true, "main", "mk3-a", "Zq9-secret");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "credential store: the collection is locked");
  f.store->set_absent(true);
  auto absent = vt_machine_key_set(f.machines, true, "main", "mk3-a", "Zq9-secret");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().find("Zq9-secret"), std::string::npos);
  // With the store absent, asking gives false and forgetting gives null, while setting is an
  // error.
  EXPECT_EQ(vt_machine_key_has(f.machines, true, "mk3-a")->json(), false);
  EXPECT_EQ(vt_machine_key_forget(f.machines, true, "mk3-a")->json(), nullptr);
}

}  // namespace
}  // namespace vt::devices
