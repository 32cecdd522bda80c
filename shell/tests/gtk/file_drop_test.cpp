// Files dropped on the window reach the page's drop handling as File objects
// with their names, types and every byte; folders and missing paths are left
// out.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include <fmt/format.h>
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
  // Order counts, so swapped bytes show: "ab" gives 97 * 31 + 98 = 3105 and "ba" gives 3135. The
  // sum wraps at 32 bits, which the page's script matches with Math.imul and >>> 0.
  std::uint32_t sum = 0;
  // Unsigned, to match the 0 to 255 values of the page's Uint8Array.
  for (unsigned char c : bytes) sum = sum * 31 + c;
  return sum;
}

// The listener sits in the capture phase and sets __got only after every file has been read, so a
// test can wait for it to stop being null. The closing `true` gives eval_sync a plain value to
// return.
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
  // Varying bytes make a lost, repeated or swapped part change the sum; a constant fill would hide
  // a swap.
  for (std::size_t i = 0; i < 2'500'017; ++i) big.push_back(static_cast<char>((i * 7919) >> 3));
  const std::string hebrew = "שלום, world\n";
  ::quillo::testing::writeFile(dir / "report.pdf", big);
  ::quillo::testing::writeFile(dir / "דוח.txt", hebrew);
  ::quillo::testing::writeFile(dir / "empty", "");
  std::filesystem::create_directory(dir / "folder");
  // The folder and the missing path stand between real files, so skipping them must neither end
  // the delivery nor disturb the order of the rest.
  std::vector<std::filesystem::path> dropped = {dir / "report.pdf", dir / "folder", dir / "missing",
                                                dir / "דוח.txt", dir / "empty"};
  run([&](platform::Window& w) {
    // The recorder lives in the page, so it goes in only after loading has finished; a later load
    // would wipe it out.
    ASSERT_TRUE(wait_until(w, kStartPageLoaded));
    ASSERT_TRUE(eval_sync(w, kRecordDrops));
    auto count = platform::gtk::deliver_dropped_files(w, dropped, 120, 80);
    ASSERT_TRUE(count) << count.error().Text();
    EXPECT_EQ(*count, 3);
    ASSERT_TRUE(wait_until(w, "window.__got !== null"));
    auto got = eval_sync(w, "window.__got");
    ASSERT_TRUE(got);
    // Sizes are in bytes, as File.size counts them: the Hebrew text has 12 characters but 16
    // bytes. The empty file has no extension, hence no type, and folds to 0.
    auto want = nlohmann::json::array(
        {120, 80,
         nlohmann::json::array(
             {nlohmann::json::array({"report.pdf", big.size(), "application/pdf", fold(big)}),
              nlohmann::json::array({"דוח.txt", hebrew.size(), "text/plain", fold(hebrew)}),
              nlohmann::json::array({"empty", 0, "", 0})})});
    // Parsed twice because eval_sync returns its result as JSON and __got is itself JSON text: the
    // first pass yields the string, the second the array.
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
    // Nothing to deliver counts as a success with 0 files, not as an error.
    EXPECT_EQ(*count, 0);
    // The `|| {}` keeps the `in` test from throwing when the page has no __quilloDrops object.
    EXPECT_EQ(eval_sync(w, "window.__got === null && !('d' in (window.__quilloDrops || {}))")
                  .value_or(""),
              "true");
  });
}

// A window of another program as the file manager would be: a drag source
// of one file's URI at the screen's top left corner, outside the main window.
GtkWidget* make_drag_source(const std::string& uri) {
  // Makes GTK calls, so it must run on the main thread; the caller destroys the returned window.
  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(source), "drag source");
  gtk_window_set_default_size(GTK_WINDOW(source), 120, 120);
  // Position and size matter: the test presses the button at 60,60, the middle of this 120 by 120
  // window.
  gtk_window_move(GTK_WINDOW(source), 0, 0);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  // The uri-list format ends each line with CRLF. The string belongs to the box, which deletes it
  // when it is destroyed, so it outlasts this function for the drag-data-get handler.
  auto* text = new std::string(uri + "\r\n");
  g_object_set_data_full(G_OBJECT(box), "uri", text,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  g_signal_connect(
      box, "drag-data-get",
      G_CALLBACK(+[](GtkWidget* self, GdkDragContext*, GtkSelectionData* data, guint, guint) {
        auto* u = static_cast<std::string*>(g_object_get_data(G_OBJECT(self), "uri"));
        // The 8 is the number of bits in a unit, so the length is given in bytes.
        gtk_selection_data_set(data, gdk_atom_intern_static_string("text/uri-list"), 8,
                               reinterpret_cast<const guchar*>(u->data()),
                               static_cast<gint>(u->size()));
      }),
      nullptr);
  gtk_widget_show_all(source);
  return source;
}

TEST_F(MainWindowTest, AFileDraggedFromAnotherWindowReachesThePage) {
  ::quillo::testing::TempDir tmp;
  const std::filesystem::path file = std::filesystem::path(tmp.path()) / "notes.txt";
  const std::string body = "dragged in\n";
  ::quillo::testing::writeFile(file, body);
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  // Copied so that GLib's string can be freed at once with g_free.
  const std::string file_uri = uri;
  g_free(uri);
  run([&](platform::Window& w) {
    ASSERT_TRUE(wait_until(w, kStartPageLoaded));
    ASSERT_TRUE(eval_sync(w, kRecordDrops));
    GtkWidget* source =
        testing::on_main<GtkWidget*>(*platform_, [&] { return make_drag_source(file_uri); });
    auto g = geometry(w);
    ASSERT_TRUE(g);
    // xdotool works in screen coordinates, so the window's position is added to a point inside it.
    const int x = g->position.x + 400, y = g->position.y + 300;
    // The pauses pace the pointer for the drag protocol's round trips.
    std::string drag = fmt::format(
        "xdotool mousemove 60 60 mousedown 1 mousemove 70 70 mousemove 90 90 sleep 0.3 "
        "mousemove {} {} sleep 0.5 mousemove {} {} sleep 0.5 mouseup 1",
        x, y, x + 4, y + 4);
    // Blocks this task until the pointer has finished; the main loop has to keep serving both
    // windows meanwhile, so this must not go through on_main.
    ASSERT_EQ(std::system(drag.c_str()), 0);
    ASSERT_TRUE(wait_until(w, "window.__got !== null"));
    // If the script gives no result, the fallback parses to a JSON null, and the comparison below
    // fails instead of the parser throwing.
    auto got = nlohmann::json::parse(
        nlohmann::json::parse(eval_sync(w, "window.__got").value_or("\"null\""))
            .get<std::string>());
    EXPECT_EQ(got[2], nlohmann::json::array({nlohmann::json::array(
                          {"notes.txt", body.size(), "text/plain", fold(body)})}));
    // A web view may answer a dropped file by opening it, so the window must still be on the app's
    // own scheme.
    EXPECT_EQ(w.url().rfind("quillo://", 0), 0u) << "the window loaded " << w.url();
    testing::on_main<int>(*platform_, [&] {
      gtk_widget_destroy(source);
      return 0;
    });
  });
}

}  // namespace
}  // namespace quillo::shell
