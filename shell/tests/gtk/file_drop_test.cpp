// Files dropped on the window reach the page's drop handling as File objects
// with their names, types and every byte; folders and missing paths are left
// out.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "gtk/shell_window.h"
#include "platform/gtk/file_drop.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace quillo::shell {
namespace {

using testing::eval_sync;
using testing::wait_until;

// The page and the test fold the bytes the same way.
std::uint32_t fold(const std::string& bytes) {
  std::uint32_t sum = 0;
  for (unsigned char c : bytes) sum = sum * 31 + c;
  return sum;
}

const char* const kRecordDrops = R"(
  window.__got = null;
  window.addEventListener('drop', async (e) => {
    const out = [];
    for (const f of e.dataTransfer.files) {
      const b = new Uint8Array(await f.arrayBuffer());
      let sum = 0;
      for (const x of b) sum = (Math.imul(sum, 31) + x) >>> 0;
      out.push([f.name, f.size, f.type, sum]);
    }
    window.__got = JSON.stringify([e.clientX, e.clientY, out]);
  }, true);
  true
)";

TEST_F(MainWindowTest, DroppedFilesReachThePageWhole) {
  ::quillo::testing::TempDir tmp;
  const std::filesystem::path dir(tmp.path());
  // Larger than several parts, and not a multiple of one.
  std::string big;
  for (std::size_t i = 0; i < 2'500'017; ++i) big.push_back(static_cast<char>((i * 7919) >> 3));
  const std::string hebrew = "שלום, world\n";
  ::quillo::testing::writeFile(dir / "report.pdf", big);
  ::quillo::testing::writeFile(dir / "דוח.txt", hebrew);
  ::quillo::testing::writeFile(dir / "empty", "");
  std::filesystem::create_directory(dir / "folder");
  std::vector<std::filesystem::path> dropped = {dir / "report.pdf", dir / "folder", dir / "missing",
                                                dir / "דוח.txt", dir / "empty"};
  run([&](platform::Window& w) {
    ASSERT_TRUE(wait_until(w, kStartPageLoaded));
    ASSERT_TRUE(eval_sync(w, kRecordDrops));
    auto count = platform::gtk::deliver_dropped_files(w, dropped, 120, 80);
    ASSERT_TRUE(count) << count.error().Text();
    EXPECT_EQ(*count, 3);
    ASSERT_TRUE(wait_until(w, "window.__got !== null"));
    auto got = eval_sync(w, "window.__got");
    ASSERT_TRUE(got);
    auto want = nlohmann::json::array(
        {120, 80,
         nlohmann::json::array(
             {nlohmann::json::array({"report.pdf", big.size(), "application/pdf", fold(big)}),
              nlohmann::json::array({"דוח.txt", hebrew.size(), "text/plain", fold(hebrew)}),
              nlohmann::json::array({"empty", 0, "", 0})})});
    EXPECT_EQ(nlohmann::json::parse(nlohmann::json::parse(*got).get<std::string>()), want);
  });
}

TEST_F(MainWindowTest, ADropOfFoldersOnlyGivesThePageNothing) {
  ::quillo::testing::TempDir tmp;
  const std::filesystem::path dir(tmp.path());
  std::filesystem::create_directory(dir / "folder");
  run([&](platform::Window& w) {
    ASSERT_TRUE(wait_until(w, kStartPageLoaded));
    ASSERT_TRUE(eval_sync(w, kRecordDrops));
    auto count = platform::gtk::deliver_dropped_files(w, {dir / "folder"}, 10, 10);
    ASSERT_TRUE(count) << count.error().Text();
    EXPECT_EQ(*count, 0);
    EXPECT_EQ(eval_sync(w, "window.__got === null && !('d' in (window.__quilloDrops || {}))")
                  .value_or(""),
              "true");
  });
}

}  // namespace
}  // namespace quillo::shell
