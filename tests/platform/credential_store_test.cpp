/*
 * Checks the credential store at three levels: the error texts, a scripted store whose calls can
 * be made to fail or wait, and the Secret Service store against a real keyring daemon or with no
 * session bus at all. The last two need their own environment, so a parent test runs this same
 * program again with a marker variable, and the matching CredentialStoreChild test does the work.
 * The parent sees only the exit status.
 */
#include "platform/credential_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/keyring_daemon.h"
#include "support/rerun_self.h"
#include "support/scratch_dir.h"

namespace vt::platform {
namespace {

TEST(CredentialStore, ErrorTexts) {
  EXPECT_EQ(credential_error_text({CredentialError::Kind::NoStore, ""}), "no credential store");
  EXPECT_EQ(credential_error_text({CredentialError::Kind::Refused, "Collection is locked"}),
            "credential store: Collection is locked");
}

TEST(CredentialStore, ScriptedFormFailsAndHoldsOnCue) {
  ScriptedCredentialStore s;
  CredentialKey k{"svc", "host"};
  EXPECT_FALSE(s.read(k).secret);
  EXPECT_FALSE(s.write(k, "a"));
  EXPECT_FALSE(s.write(k, "b"));  // replaces
  EXPECT_EQ(s.read(k).secret, "b");
  // The write that fails must leave the earlier secret in place, so the read after it still gives
  // "b" and not "c".
  s.fail_next(ScriptedCredentialStore::Op::Write, {CredentialError::Kind::Refused, "locked"});
  EXPECT_EQ(credential_error_text(*s.write(k, "c")), "credential store: locked");
  EXPECT_EQ(s.read(k).secret, "b");
  s.hold(ScriptedCredentialStore::Op::Remove);
  // The held remove blocks its caller, so it runs on a thread of its own. Waiting until it is held
  // makes the peek certain to fall inside the call, where the secret is still there; release has
  // to come before join, or join would wait forever.
  std::thread t([&] { EXPECT_FALSE(s.remove(k)); });
  ASSERT_TRUE(s.wait_held(ScriptedCredentialStore::Op::Remove));
  EXPECT_EQ(s.peek(k), "b");
  s.release(ScriptedCredentialStore::Op::Remove);
  t.join();
  EXPECT_FALSE(s.peek(k));
  s.set_absent(true);
  EXPECT_EQ(s.read(k).error->kind, CredentialError::Kind::NoStore);
}

using vt::testing::rerun;
using vt::testing::run_text;

TEST(CredentialStore, SecretServiceUnderGnomeKeyring) {
  if (!vt::testing::keyring_programs_present())
    GTEST_SKIP() << "gnome-keyring-daemon, dbus-run-session or secret-tool is missing";
  vt::testing::ScratchDir home;
  // Home, data and runtime folders all point into the scratch folder, which keeps the daemon away
  // from the keyring of the user running the tests.
  std::string env = "VT_KEYRING_CHILD=1 HOME='" + home.path().string() + "' XDG_DATA_HOME='" + home.path().string() +
                    "/data' XDG_RUNTIME_DIR='" + home.path().string() + "'";
  EXPECT_EQ(rerun("CredentialStoreChild.Keyring", env, "dbus-run-session --"), 0);
}

TEST(CredentialStore, NoSessionBusMeansNoStore) {
  EXPECT_EQ(rerun("CredentialStoreChild.NoBus",
                  "env -u DISPLAY VT_NOBUS_CHILD=1 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/vt-bus", ""),
            0);
}

TEST(CredentialStoreChild, Keyring) {
  // In an ordinary run of the whole program the marker is unset, and the test skips itself instead
  // of touching the user's own store.
  if (!std::getenv("VT_KEYRING_CHILD")) GTEST_SKIP() << "runs inside SecretServiceUnderGnomeKeyring";
  vt::testing::KeyringDaemon keyring;
  ASSERT_TRUE(keyring.serving());

  auto store = secret_service_store();
  CredentialKey k{"com.veltrane.brevan", "site.test"};
  auto written = store->write(k, "vtb_keyring");
  ASSERT_FALSE(written) << credential_error_text(*written);
  // Reading through another program shows that the secret is filed under the attributes service
  // and user, not merely that the store can find its own entries.
  EXPECT_EQ(run_text("secret-tool lookup service com.veltrane.brevan user site.test"), "vtb_keyring");
  EXPECT_FALSE(store->write(k, "vtb_second"));  // replaced, not added
  EXPECT_EQ(store->read(k).secret, "vtb_second");
  EXPECT_FALSE(store->remove(k));
  EXPECT_FALSE(store->read(k).secret);
  // A secret that is not there is no error: both fields stay empty.
  EXPECT_FALSE(store->read(k).error);
  EXPECT_EQ(run_text("secret-tool lookup service com.veltrane.brevan user site.test"), "");
  // Stopped by hand because std::exit below does not run the destructors of local objects.
  keyring.stop();
  if (::testing::Test::HasFailure()) std::exit(1);
}

TEST(CredentialStoreChild, NoBus) {
  if (!std::getenv("VT_NOBUS_CHILD")) GTEST_SKIP() << "runs inside NoSessionBusMeansNoStore";
  auto store = secret_service_store();
  CredentialKey k{"com.veltrane.brevan", "site.test"};
  auto r = store->read(k);
  EXPECT_FALSE(r.secret);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(credential_error_text(*r.error), "no credential store");
  auto w = store->write(k, "vtb_x");
  ASSERT_TRUE(w);
  EXPECT_EQ(credential_error_text(*w), "no credential store");
  if (::testing::Test::HasFailure()) std::exit(1);
}

}  // namespace
}  // namespace vt::platform
