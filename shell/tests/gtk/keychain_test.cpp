// The keychain through libsecret against a Secret Service of the test's own
// (gtk/secret_service.py, on the test's session bus): only a search of
// unlocked collections that finds nothing is "no entry". A dismissed unlock
// prompt is an error, and the shell then neither makes a key nor touches the
// agent's data.
#include <libsecret/secret.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/app.h"
#include "gtk/stand_in.h"
#include "gtk/window_harness.h"
#include "startup/startup.h"
#include "supervisor/supervisor.h"
#include "support/files.h"

namespace quillo::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Checks what the GTK platform's keychain calls return and which D-Bus calls the service process
// printed for them. The first two tests use the platform's credentials alone. The fixture's tests
// assemble the shell, run it and then look at what is left in the agent's data folder. The service
// has to print "serving" before the keychain is asked, and rest() comes after the last keychain
// call because it kills the service.
constexpr char kService[] = "io.quillo.desktop";
constexpr char kAccount[] = "cache-key";
constexpr char kStored[] = "AGE-SECRET-KEY-1STORED";

// The script's path has to come first, since StandIn hands the list to the Python interpreter:
// {"--locked"} becomes {script, "--locked"}. The list is a copy, so a row of the case table stays
// as it was.
std::vector<std::string> with_service(std::vector<std::string> args) {
  args.insert(args.begin(), QUILLO_SECRET_SERVICE);
  return args;
}

TEST(KeychainTest, OnlyASearchOfUnlockedCollectionsThatFindsNothingIsNoEntry) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string outcome;  // "error", "none" or the secret
    // What the service prints after "serving", compared whole and in order, so one call too many
    // fails the case as well.
    std::vector<std::string> calls;
  } cases[] = {
      {"a locked item, the prompt dismissed",
       {"--locked", "--item", kStored},
       "error",
       {"Unlock", "Prompt"}},
      {"a locked collection hiding its item, the prompt dismissed",
       {"--locked", "--hidden", "--item", kStored},
       "error",
       {"Unlock", "Prompt"}},
      {"a locked empty collection, the prompt dismissed",
       {"--locked", "--hidden"},
       "error",
       {"Unlock", "Prompt"}},
      {"a locked item, the prompt accepted",
       {"--locked", "--item", kStored, "--prompt", "accept"},
       kStored,
       {"Unlock", "Prompt", "GetSecret"}},
      {"a locked empty collection, the prompt accepted",
       {"--locked", "--hidden", "--prompt", "accept"},
       "none",
       {"Unlock", "Prompt"}},
      {"an unlocked item", {"--item", kStored}, kStored, {"GetSecret"}},
      {"an unlocked empty collection", {}, "none", {}},
  };
  auto platform = platform::gtk::make_platform({"quillo-desktop"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StandIn service(with_service(c.args));
    ASSERT_EQ(service.line(), "serving");
    auto got = platform->credentials().get_password(kService, kAccount);
    // The result has two layers: the outer one tells a failure, the inner one a missing entry. The
    // failure is tested first because a failed result has no inner value to look at.
    std::string outcome = !got ? "error" : !*got ? "none" : **got;
    EXPECT_EQ(outcome, c.outcome);
    if (!got) {
      EXPECT_EQ(got.error().kind, platform::CredentialError::Kind::Failed);
      EXPECT_THAT(got.error().error.Text(), HasSubstr("dismissed"));
    }
    // Ending the service is what ends its output, so this returns only the calls made up to here.
    EXPECT_THAT(service.rest(), ElementsAreArray(c.calls));
    // The next case's service is another process: forget this one's objects.
    secret_service_disconnect();
  }
}

TEST(KeychainTest, AddingNeverReplacesAStoredEntry) {
  auto platform = platform::gtk::make_platform({"quillo-desktop"});
  testing::StandIn service(with_service({"--item", kStored}));
  ASSERT_EQ(service.line(), "serving");
  auto& keychain = platform->credentials();
  auto added = keychain.add_password(kService, kAccount, "AGE-SECRET-KEY-1NEW");
  ASSERT_FALSE(added);
  EXPECT_EQ(keychain.get_password(kService, kAccount).value(), kStored);
  // An entry is found by service and account together, so another account of the same service is
  // still free.
  ASSERT_TRUE(keychain.add_password(kService, "other-account", "first"));
  EXPECT_EQ(keychain.get_password(kService, "other-account").value(), "first");
  // Four keychain calls leave three lines: the refused add created no item, and each of the two
  // reads fetched a secret.
  EXPECT_THAT(service.rest(), ElementsAre("GetSecret", "CreateItem first", "GetSecret"));
}

// The whole shell with the real agent beside it.
class KeychainShellTest : public ::testing::Test {
 protected:
  // The service is up before the shell is assembled, and the old store is in place before run()
  // starts the loop. data_ is set here, so names_in_data() needs start() first.
  void start(std::vector<std::string> args) {
    service_ = std::make_unique<testing::StandIn>(with_service(std::move(args)));
    ASSERT_EQ(service_->line(), "serving");
    platform_ = platform::gtk::make_platform({"quillo-desktop"});
    app_ = std::make_unique<App>(*platform_);
    auto built = assemble(*app_);
    ASSERT_TRUE(built) << built.error().Text();
    auto data = platform_->environment().app_data_dir();
    ASSERT_TRUE(data);
    data_ = *data;
    // What an earlier run of the agent left: a store of the stored key.
    std::filesystem::create_directories(data_ / "agent" / "cache");
    // The temporary stream closes at the end of the statement, so the text is written before the
    // shell runs.
    std::ofstream(data_ / "agent" / "cache" / ".key-check") << "the stored key's check";
  }
  void run(std::function<void(platform::Window&)> steps) {
    auto status = testing::run_app(*app_, std::move(steps));
    ASSERT_TRUE(status) << status.error().Text();
  }
  // The agent's folder and what was set aside beside it (the log has a folder there too).
  std::vector<std::string> names_in_data() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(data_))
      if (e.path().filename().string().starts_with("agent"))
        names.push_back(e.path().filename().string());
    // A directory is listed in no fixed order. Sorted, "agent" comes before "agent-old-..."
    // because it is a prefix of it.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members are destroyed in reverse order: app_ goes before the platform it refers to, and the
  // service outlives both.
  std::unique_ptr<testing::StandIn> service_;
  std::unique_ptr<platform::Platform> platform_;
  std::unique_ptr<App> app_;
  std::filesystem::path data_;
};

TEST_F(KeychainShellTest, ADismissedPromptShowsTheErrorAndKeepsTheKeyAndTheStore) {
  start({"--locked", "--item", kStored});
  run([&](platform::Window& w) {
    ASSERT_TRUE(testing::wait_until(w, "location.hash.startsWith('#error=')")) << w.url();
    // "#error=" has seven characters, so slice(7) leaves the encoded message. The expected text
    // has quotes of its own because the page's value comes back as JSON.
    EXPECT_EQ(
        testing::eval_sync(w, "decodeURIComponent(location.hash.slice(7))").value_or(""),
        "\"can't read the key from the system keychain: the keychain stayed locked (its unlock "
        "prompt was dismissed)\"");
    EXPECT_FALSE(lock_agent_state(*app_)->child);
  });
  // No CreateItem follows the prompt, so no new key was stored.
  EXPECT_THAT(service_->rest(), ElementsAre("Unlock", "Prompt"));
  EXPECT_THAT(names_in_data(), ElementsAre("agent"));
  EXPECT_EQ(quillo::testing::readFile(data_ / "agent" / "cache" / ".key-check"),
            "the stored key's check");
}

TEST_F(KeychainShellTest, NoEntryMakesAKeyAndSetsTheOldStoreAside) {
  start({});
  run([&](platform::Window& w) {
    ASSERT_TRUE(
        testing::wait_until(w, "location.host.startsWith('127.0.0.1:')", std::chrono::seconds(60)))
        << w.url();
  });
  auto calls = service_->rest();
  ASSERT_EQ(calls.size(), 1u);
  // Only the fixed start of the new key can be compared. The single line also shows that the key
  // was not read back through the service.
  EXPECT_TRUE(calls[0].starts_with("CreateItem AGE-SECRET-KEY-1")) << calls[0];
  auto names = names_in_data();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "agent");
  EXPECT_TRUE(names[1].starts_with("agent-old-")) << names[1];
  EXPECT_EQ(quillo::testing::readFile(data_ / names[1] / "cache" / ".key-check"),
            "the stored key's check");
}

}  // namespace
}  // namespace quillo::shell
