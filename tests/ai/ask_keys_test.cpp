/*
 * Exercises the rules for key names and secrets, the set, has and delete commands built on them,
 * and the wiping of a secret. The command tests use a scripted store that they can also read, fill
 * and make fail behind the commands' back. The Secret Service tests work in pairs: an outer test
 * reruns this binary with a marker variable set, and the matching child test, which skips without
 * that marker, does the checking. The child's verdict travels back as an exit status, so the outer
 * test only compares it with 0.
 */
#include "ai/ask_keys.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/keyring_daemon.h"
#include "support/rerun_self.h"
#include "support/scratch_dir.h"

namespace vt::ai {
namespace {

using platform::CredentialError;
using platform::ScriptedCredentialStore;

// n counts copies, not bytes: 200 copies of a two-byte letter give 400 bytes. Zero or a negative n
// gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(AskKeys, NameRule) {
  // The length limit sits between 64 and 65 characters. The name with a NUL needs its explicit
  // length of 3, or the string would end at "a" and pass.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"openai", true},         {"my-key.v2_A9", true}, {std::string(64, 'k'), true}, {std::string(65, 'k'), false},
      {"", false},              {"a b", false},         {"a/b", false},                {"ключ", false},
      {"a\tb", false},          {"a:b", false},         {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask_key_name_ok(c.name), c.ok) << c.name;
    // A good name becomes an empty string on the left, so one comparison covers both outcomes:
    // "openai" gives "" and "a b" gives "bad key name".
    EXPECT_EQ(ask_key_entry(c.name) ? std::string() : ask_key_entry(c.name).error(), c.ok ? "" : "bad key name");
  }
  auto entry = ask_key_entry("openai");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->service, "com.veltrane.brevan.ask-keys");
  EXPECT_EQ(entry->user, "openai");
}

TEST(AskKeys, SecretRule) {
  // Length is measured in bytes: 200 two-byte letters make 400 and pass, and one more "a" makes
  // 401 and fails. Literals such as "\x7f" "def" are split because a hex escape takes every hex
  // digit after it, and d, e and f are hex digits.
  struct Case {
    std::string secret;
    bool ok;
  } cases[] = {
      {"12345678", true},
      {"1234567", false},
      {std::string(400, 'a'), true},
      {std::string(401, 'a'), false},
      {repeat("é", 200), true},  // 400 bytes of two-byte letters
      {repeat("é", 200) + "a", false},
      {"sk-abc def", false},
      {"sk-abc\tdef", false},
      {"sk-abcdef\n", false},
      {std::string("sk-abc\0def", 10), false},
      {"sk-abc\x7f" "def", false},
      {"sk-abc\xc2\x85" "def", false},      // U+0085
      {"sk-abc\xc2\x9f" "def", false},      // U+009F
      {"sk-abc\xc2\xa0" "def", false},      // U+00A0
      {"sk-abc\xe1\x9a\x80" "def", false},  // U+1680
      {"sk-abc\xe2\x80\x80" "def", false},  // U+2000
      {"sk-abc\xe2\x80\x8a" "def", false},  // U+200A
      {"sk-abc\xe2\x80\x8b" "def", true},   // U+200B is no white space
      {"sk-abc\xe2\x80\xa8" "def", false},  // U+2028
      {"sk-abc\xe2\x80\xa9" "def", false},  // U+2029
      {"sk-abc\xe2\x80\xaf" "def", false},  // U+202F
      {"sk-abc\xe2\x81\x9f" "def", false},  // U+205F
      {"sk-abc\xe3\x80\x80" "def", false},  // U+3000
      {"sk-abc\xff" "defg", false},         // not UTF-8
      {"sk-\xf0\x9f\x94\x91" "-key", true}, // four-byte letters pass
  };
  // Failures print the index, since several secrets hold control or invalid bytes. Counting starts
  // at 0, so "case 17" is the U+200B row.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(ask_secret_ok(cases[i].secret), cases[i].ok) << "case " << i;
}

class AskKeyCommands : public ::testing::Test {
 protected:
  // Must stay above keys, which is initialised from it. Both share this one store, so a test can
  // plant keys or failures here and see them through the commands.
  std::shared_ptr<ScriptedCredentialStore> store = std::make_shared<ScriptedCredentialStore>();
  AskKeys keys{store};
  // Reads the store directly, so a wrong answer from has cannot hide what set or delete really
  // did. Empty when there is no such entry.
  std::optional<std::string> stored(const std::string& name) { return store->peek({kAskKeysService, name}); }
};

TEST_F(AskKeyCommands, SetHasDeleteInOrder) {
  EXPECT_EQ(vt_ask_key_set(keys, true, "main", "openai", "sk-first-key").value().json(), nullptr);
  EXPECT_EQ(stored("openai"), "sk-first-key");
  // A second set under the same name replaces the secret instead of failing.
  EXPECT_EQ(vt_ask_key_set(keys, true, "main", "openai", "sk-second-key").value().json(), nullptr);
  EXPECT_EQ(stored("openai"), "sk-second-key");
  EXPECT_EQ(vt_ask_key_has(keys, true, "main", "openai").value().json(), true);
  EXPECT_EQ(vt_ask_key_has(keys, true, "main", "anthropic").value().json(), false);
  EXPECT_EQ(vt_ask_key_delete(keys, true, "main", "openai").value().json(), nullptr);
  EXPECT_FALSE(stored("openai"));
  // Deleting a name that was never stored counts as success, so callers need not ask has first.
  EXPECT_EQ(vt_ask_key_delete(keys, true, "main", "never-stored").value().json(), nullptr);
}

TEST_F(AskKeyCommands, RefusalTexts) {
  struct Case {
    const char* window;
    bool suite;
    std::string name, secret;
    const char* error;
  } cases[] = {
      {"app-cad-1", true, "openai", "sk-good-key", "not_allowed: only Brevan's own window"},
      {"main", false, "openai", "sk-good-key", "not_allowed: only Brevan's own window"},
      {"main", true, "openai", "short", "that does not look like an API key"},
      {"main", true, "bad name", "sk-good-key", "bad key name"},
      {"main", true, "bad name", "bad secret", "that does not look like an API key"},  // the secret first
      {"app-cad-1", true, "bad name", "bad secret", "not_allowed: only Brevan's own window"},
  };
  // The rows fix the order of the checks: window and suite flag, then secret, then name. The last
  // row breaks all three rules and gets the window refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = vt_ask_key_set(keys, c.suite, c.window, c.name, c.secret);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // An error must not echo the secret. A row with an empty secret would fail here, because
    // find("") returns 0.
    EXPECT_EQ(r.error().find(c.secret), std::string::npos);
  }
  // Covers all the rows above: no refused set got as far as a write.
  EXPECT_EQ(store->calls(ScriptedCredentialStore::Op::Write), 0);

  // With a key really present, each "no" below comes from the refusal or failure and not from an
  // empty store.
  store->put({kAskKeysService, "openai"}, "sk-stored-key");
  // has never fails: a refusal, a bad name and a read failure are all "no".
  EXPECT_EQ(vt_ask_key_has(keys, true, "app-cad-1", "openai").value().json(), false);
  EXPECT_EQ(vt_ask_key_has(keys, false, "main", "openai").value().json(), false);
  EXPECT_EQ(vt_ask_key_has(keys, true, "main", "bad name").value().json(), false);
  store->fail_next(ScriptedCredentialStore::Op::Read, {CredentialError::Kind::Refused, "locked"});
  EXPECT_EQ(vt_ask_key_has(keys, true, "main", "openai").value().json(), false);

  EXPECT_EQ(vt_ask_key_delete(keys, true, "app-cad-1", "openai").error(), "not_allowed: only Brevan's own window");
  EXPECT_EQ(vt_ask_key_delete(keys, true, "main", "a/b").error(), "bad key name");
  store->fail_next(ScriptedCredentialStore::Op::Remove, {CredentialError::Kind::Refused, "Collection is locked"});
  EXPECT_EQ(vt_ask_key_delete(keys, true, "main", "openai").error(), "credential store: Collection is locked");
  // Neither the refused deletes nor the failed removal touched the key.
  EXPECT_EQ(stored("openai"), "sk-stored-key");
}

TEST_F(AskKeyCommands, StoreFailures) {
  store->fail_next(ScriptedCredentialStore::Op::Write, {CredentialError::Kind::Refused, "prompt dismissed"});
  EXPECT_EQ(vt_ask_key_set(keys, true, "main", "openai", "sk-good-key").error(), "credential store: prompt dismissed");
  // With no store at all, set must report it because the key would be lost, while has answers no
  // and delete succeeds.
  store->set_absent(true);
  EXPECT_EQ(vt_ask_key_set(keys, true, "main", "openai", "sk-good-key").error(), "credential store: no credential store");
  EXPECT_EQ(vt_ask_key_has(keys, true, "main", "openai").value().json(), false);
  EXPECT_EQ(vt_ask_key_delete(keys, true, "main", "openai").value().json(), nullptr);
}

TEST(AskKeys, WipeClearsTheBytes) {
  std::string s = "sk-secret-value-long-enough-for-the-heap";
  // Pointer and length are taken before wipe, which leaves size() at 0; a loop bounded by it
  // afterwards would check nothing.
  const char* data = s.data();
  const std::size_t n = s.size();
  wipe(s);
  EXPECT_TRUE(s.empty());
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(data[i], '\0');
}

using vt::testing::rerun;
using vt::testing::run_text;

TEST(AskKeysSecretService, RoundTripUnderGnomeKeyring) {
  if (!vt::testing::keyring_programs_present())
    GTEST_SKIP() << "gnome-keyring-daemon, dbus-run-session or secret-tool is missing";
  vt::testing::ScratchDir home;
  // Home, data and runtime directories all point into the scratch directory, keeping the child
  // away from the user's own keyring. dbus-run-session gives it a private bus as well.
  std::string env = "VT_ASK_KEYRING_CHILD=1 HOME='" + home.path().string() + "' XDG_DATA_HOME='" +
                    home.path().string() + "/data' XDG_RUNTIME_DIR='" + home.path().string() + "'";
  EXPECT_EQ(rerun("AskKeysSecretServiceChild.Keyring", env, "dbus-run-session --"), 0);
}

TEST(AskKeysSecretService, NoStore) {
  // The bus address names a socket that does not exist, so connecting fails. Removing DISPLAY also
  // rules out finding a session bus through X11.
  EXPECT_EQ(rerun("AskKeysSecretServiceChild.NoBus",
                  "env -u DISPLAY VT_ASK_NOBUS_CHILD=1 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/vt-bus", ""),
            0);
}

TEST(AskKeysSecretServiceChild, Keyring) {
  if (!std::getenv("VT_ASK_KEYRING_CHILD")) GTEST_SKIP() << "runs inside RoundTripUnderGnomeKeyring";
  vt::testing::KeyringDaemon keyring;
  ASSERT_TRUE(keyring.serving());

  AskKeys keys;  // the Secret Service
  const std::string lookup = "secret-tool lookup service com.veltrane.brevan.ask-keys user ";
  EXPECT_EQ(vt_ask_key_set(keys, true, "main", "openai", "sk-keyring-1").value().json(), nullptr);
  // An outside tool reads the key back, which proves it was filed under the service and user
  // attributes that other programs search by.
  EXPECT_EQ(run_text(lookup + "openai"), "sk-keyring-1");
  EXPECT_EQ(vt_ask_key_has(keys, true, "main", "openai").value().json(), true);
  EXPECT_EQ(vt_ask_key_has(keys, true, "app-cad-1", "openai").value().json(), false);
  // What the person's own tools put there counts.
  EXPECT_EQ(std::system("printf 'sk-from-tool' | secret-tool store --label=x service com.veltrane.brevan.ask-keys "
                        "user anthropic"),
            0);
  EXPECT_EQ(vt_ask_key_has(keys, true, "main", "anthropic").value().json(), true);
  EXPECT_EQ(vt_ask_key_delete(keys, true, "main", "openai").value().json(), nullptr);
  EXPECT_EQ(run_text(lookup + "openai"), "");
  EXPECT_EQ(vt_ask_key_has(keys, true, "main", "openai").value().json(), false);
  EXPECT_EQ(vt_ask_key_delete(keys, true, "main", "never-stored").value().json(), nullptr);
  // Stopped by hand because std::exit does not run the destructors of local objects.
  keyring.stop();
  // Turns a failed expectation into a non-zero status, which the outer test sees.
  if (::testing::Test::HasFailure()) std::exit(1);
}

TEST(AskKeysSecretServiceChild, NoBus) {
  if (!std::getenv("VT_ASK_NOBUS_CHILD")) GTEST_SKIP() << "runs inside NoStore";
  AskKeys keys;
  // The same three outcomes as with the scripted store set absent, here from the real backend.
  EXPECT_EQ(vt_ask_key_set(keys, true, "main", "openai", "sk-no-store").error(), "credential store: no credential store");
  EXPECT_EQ(vt_ask_key_has(keys, true, "main", "openai").value().json(), false);
  EXPECT_EQ(vt_ask_key_delete(keys, true, "main", "openai").value().json(), nullptr);
  if (::testing::Test::HasFailure()) std::exit(1);
}

}  // namespace
}  // namespace vt::ai
