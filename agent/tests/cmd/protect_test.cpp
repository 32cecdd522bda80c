#include "quillo-agent/protect.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace quillo::agent {
namespace {

using quillo::testing::TempDir;

constexpr std::string_view kPlain =
    "AGE-SECRET-KEY-1TESTTESTTESTTESTTESTTESTTESTTESTTESTTESTTESTTESTTESTTE";
constexpr const char* kInSession = "QUILLO_TEST_IN_KEYRING_SESSION";

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* v = ::getenv(name)) old_ = v;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// No session bus at all: the test must not reach the keychain of whoever runs it.
class NoKeychain {
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", nullptr};
};

TEST(ProtectTest, FilePermissionsWhenNoKeychainIsReachable) {
  if (::getenv(kInSession)) GTEST_SKIP() << "runs outside the keyring session";
  NoKeychain none;
  std::string why;
  auto text = Protect(kPlain, &why);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_TRUE(text->starts_with("quillo-protected v1 file-permissions\n")) << *text;
  EXPECT_EQ(why, "no session bus");
  EXPECT_EQ(protectionOf(*text), Protection::filePermissions);
  // As read back from a file: a line feed after it, perhaps a carriage return.
  auto plain = Unprotect(*text + "\r\n");
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, kPlain);
}

TEST(ProtectTest, RejectsWhatItDidNotWrite) {
  NoKeychain none;
  for (std::string text :
       {std::string(kPlain), std::string("quillo-protected v2 file-permissions\nQUJD"),
        std::string("quillo-protected v1 file-permissions\n***"),
        std::string("quillo-protected v1 secret-service\nQUJD"),
        std::string("quillo-protected v1 other\nQUJD"), std::string("")}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Unprotect(text));
  }
  EXPECT_EQ(protectionOf(std::string(kPlain)), std::nullopt);
  // A keychain form cannot be opened without the keychain.
  auto kept = Unprotect("quillo-protected v1 secret-service 00ff\nQUJD");
  ASSERT_FALSE(kept);
}

// The keychain half runs in a process of its own, under a private session bus
// with a Secret Service (gnome-keyring) unlocked by a throw-away password.
TEST(ProtectKeychainTest, WrapsWithAKeyKeptInTheSecretService) {
  if (::getenv(kInSession) == nullptr) {
    auto onPath = [](const char* prog) {
      return std::system((std::string("command -v ") + prog + " >/dev/null 2>&1").c_str()) == 0;
    };
    if (!onPath("dbus-run-session") || !onPath("gnome-keyring-daemon")) {
      GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon missing: keychain path untested";
    }
    TempDir home;
    std::string run = home.file("run");
    std::filesystem::create_directories(run);
    ::chmod(run.c_str(), 0700);
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string cmd = "env HOME='" + home.path() + "' XDG_DATA_HOME='" + home.file("data") +
                      "' XDG_RUNTIME_DIR='" + run + "' " + kInSession +
                      "=1 dbus-run-session -- sh -c '"
                      "printf throwaway | gnome-keyring-daemon --unlock --components=secrets "
                      ">/dev/null 2>&1 || exit 77; "
                      "exec \"$0\" --gtest_filter=ProtectKeychainTest.*' '" +
                      self + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    int status = ::pclose(p);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 77) GTEST_SKIP() << "no Secret Service could be started: keychain path untested";
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    return;
  }

  std::string why;
  auto text = Protect(kPlain, &why);
  ASSERT_TRUE(text) << text.error().Text();
  ASSERT_EQ(protectionOf(*text), Protection::keychain) << "fell back: " << why;
  EXPECT_TRUE(text->starts_with("quillo-protected v1 secret-service ")) << *text;
  EXPECT_EQ(text->find(kPlain), std::string::npos);
  auto plain = Unprotect(*text + "\n");
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, kPlain);

  // Each protection has a key of its own.
  auto other = Protect(kPlain);
  ASSERT_TRUE(other);
  EXPECT_NE(other->substr(0, other->find('\n')), text->substr(0, text->find('\n')));

  // A changed box, or an item the keychain does not hold, does not open.
  std::string tampered = *text;
  char& mid = tampered[tampered.find('\n') + 10];
  mid = mid == 'A' ? 'B' : 'A';
  EXPECT_FALSE(Unprotect(tampered));
  std::string unknown = *text;
  unknown.replace(unknown.find("secret-service ") + 15, 4, "ffff");
  auto missing = Unprotect(unknown);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("not in the Secret Service"), std::string::npos)
      << missing.error().Text();
}

}  // namespace
}  // namespace quillo::agent
