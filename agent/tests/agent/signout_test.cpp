// Signing out removes the user's local data; a removal that fails is
// reported as a failure, never as done.
#include <string>

#include <gtest/gtest.h>

#include "agent_test_util.h"
#include "base/env.h"

namespace quillo::agent {
namespace {

using testing::AgentFixture;

class SignOutTest : public AgentFixture {
 protected:
  void SetUp() override {
    files = &faults;
    start();
  }

  // A signed-in user with data in both of their namespaces.
  Ident signIn() {
    auto id = AgentTestAccess::idents(*agent).learn(
        "https://docs.example", "", R"({"token":"tok-1","user_id":"u1","org_id":"o1"})");
    EXPECT_TRUE(id);
    EXPECT_TRUE(store().PutJSON(id->ns(), "desktop:list", Json::array()));
    EXPECT_TRUE(store().PutJSON(id->ns() + "|files", "file:d1", Json::object()));
    return *id;
  }

  int loggedCount(std::string_view prefix) {
    std::lock_guard lock(logMu);
    int n = 0;
    for (const auto& l : logged) n += l.starts_with(prefix);
    return n;
  }

  FaultEnv faults;
};

TEST_F(SignOutTest, AFailedRemovalIsReportedAndTheUserStaysSignedOut) {
  // Counted once without a fault: the two removals are the last two calls.
  Ident id = signIn();
  faults.reset();
  AgentTestAccess::passThrough(*agent).signedOut(id);
  ASSERT_EQ(loggedCount("signed out: local data removed"), 1);
  const long calls = faults.calls();
  ASSERT_GE(calls, 2);

  struct Case {
    const char* name;
    long failAt;
    std::string kept;  // the namespace whose data stays
  };
  const Case cases[] = {
      {"the user's answers", calls - 1, id.ns()},
      {"the user's files", calls, id.ns() + "|files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ident again = signIn();
    faults.reset();
    faults.failAt(c.failAt);
    AgentTestAccess::passThrough(*agent).signedOut(again);
    ASSERT_TRUE(faults.injected());

    EXPECT_EQ(loggedCount("signed out: local data removed"), 1);  // still only the first
    std::lock_guard lock(logMu);
    ASSERT_FALSE(logged.empty());
    EXPECT_TRUE(logged.back().starts_with("signed out: removing local data failed: "))
        << logged.back();
    EXPECT_NE(logged.back().find("injected fault"), std::string::npos) << logged.back();
    // The identity is gone either way; of the data only the failed part stays.
    EXPECT_FALSE(AgentTestAccess::idents(*agent).lookup("tok-1"));
    const bool answersKept = store().Has(again.ns(), "desktop:list");
    const bool filesKept = store().Has(again.ns() + "|files", "file:d1");
    EXPECT_EQ(answersKept, c.kept == again.ns());
    EXPECT_EQ(filesKept, c.kept != again.ns());
  }
}

}  // namespace
}  // namespace quillo::agent
