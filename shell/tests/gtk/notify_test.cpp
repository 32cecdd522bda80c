// Desktop notifications through libnotify, against a notification server of
// the tests' own on the session bus that reports what it received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/app.h"
#include "gtk/stand_in.h"
#include "notify/notify.h"
#include "platform/gtk/gtk_platform.h"

namespace quillo::shell {
namespace {

class NotifyTest : public ::testing::Test {
 protected:
  void build() {
    platform_ = platform::gtk::make_platform({"quillo-desktop"});
    platform_->install_log(platform::LogSettings{});
    platform_->install_notifications();
    platform::AppConfig config;
    config.identifier = "io.quillo.desktop";
    config.product_name = "Quillo";
    config.version = "0.1.11";
    auto built = platform_->build(std::move(config));
    ASSERT_TRUE(built) << built.error().Text();
    app_ = std::make_unique<App>(*platform_);
  }
  std::unique_ptr<platform::Platform> platform_;
  std::unique_ptr<App> app_;
};

TEST_F(NotifyTest, TheServerReceivesTitleAndBody) {
  testing::StandIn server({QUILLO_NOTIFICATION_SERVER});
  ASSERT_EQ(server.line(), "serving");
  build();
  // The Hebrew text shows that UTF-8 reaches the server unchanged, next to Latin letters and
  // digits too.
  show_notification(*app_, "Quillo עודכן", "גרסה 0.1.12 מותקנת.");
  show_notification(*app_, "Quillo was updated", "Version 0.1.12 is installed.");
  // line() blocks until the server prints, so no extra wait is needed. The two notifications are
  // read in the order they were shown.
  auto first = nlohmann::json::parse(server.line());
  EXPECT_EQ(first["app"], "Quillo");
  EXPECT_EQ(first["summary"], "Quillo עודכן");
  EXPECT_EQ(first["body"], "גרסה 0.1.12 מותקנת.");
  auto second = nlohmann::json::parse(server.line());
  EXPECT_EQ(second["summary"], "Quillo was updated");
  EXPECT_EQ(second["body"], "Version 0.1.12 is installed.");
}

TEST_F(NotifyTest, WithoutAServerShowingFails) {
  build();
  auto shown = platform_->notifications().show("t", "b");
  ASSERT_FALSE(shown);
  EXPECT_FALSE(shown.error().Text().empty());
}

}  // namespace
}  // namespace quillo::shell
