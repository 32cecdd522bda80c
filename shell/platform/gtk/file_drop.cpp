/*
 * Takes files dropped on a web view and replays them in the page as a drop event made by script.
 * The drag-data-received handler stores the paths in the view's DropWatch; the drag-drop handler
 * takes them out and starts a task. The task opens a list in window.__quilloDrops under a fresh
 * key, has send_file fill it file by file, then runs a last script that builds the event and
 * removes the list. Each script is answered before the next is sent, which keeps the parts in
 * order.
 */
#include "platform/gtk/file_drop.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quillo::platform::gtk {
namespace {

// Bytes of a file per script: small enough that the page never holds more
// than a few of them as text, large enough that a big file is few calls.
constexpr std::size_t kChunk = 768 * 1024;
// A page that stops taking parts (closed, hung) ends the delivery.
constexpr auto kPageWait = std::chrono::seconds(60);

// JSON quoting yields a valid script literal, so a quote in a file name can't end the string
// early. Invalid UTF-8 is replaced; the default error handler would throw.
std::string js_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs `script` in the page and waits for its value.
Result<std::string> run_in_page(Window& window, const std::string& script) {
  // Shared with the callback because an answer may arrive after the wait has timed out; it then
  // sets a promise that still exists.
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = promise->get_future();
  window.evaluate(script, [promise](Result<std::string> r) { promise->set_value(std::move(r)); });
  if (answer.wait_for(kPageWait) != std::future_status::ready)
    return Fail("the page did not take the dropped files");
  return answer.get();
}

std::string mime_type_of(const std::filesystem::path& path) {
  gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, nullptr);
  gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
  std::string out = mime ? mime : "";
  g_free(mime);
  g_free(type);
  // Guessed from the name alone, GIO calls unknown files a byte stream; the
  // page's own drops say nothing then.
  return out == "application/octet-stream" ? "" : out;
}

// File names need not be UTF-8; GLib converts the last path component to text that can be shown.
std::string display_name(const std::filesystem::path& path) {
  gchar* name = g_filename_display_basename(path.c_str());
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

// One drop: the page collects the parts under a key of its own drop.
std::string drop_key() {
  // Atomic because several drops may be delivered at once on different tasks; distinct keys ("d1",
  // "d2") keep their lists apart.
  static std::atomic<unsigned> next{0};
  return fmt::format("d{}", next.fetch_add(1) + 1);
}

// Needs the list under `key` to exist already. The entry pushed first stays the last in the list
// while its parts are added, which is how the chunk script finds it.
Result<void> send_file(Window& window, const std::string& key, const std::filesystem::path& path,
                       std::ifstream& in) {
  struct stat st {};
  double modified = 0;
  // Milliseconds since the epoch, as File.lastModified expects: 1700000000 s and 500000000 ns give
  // 1700000000500. A failed stat leaves 0.
  if (::stat(path.c_str(), &st) == 0)
    modified = static_cast<double>(st.st_mtim.tv_sec) * 1000.0 + st.st_mtim.tv_nsec / 1e6;
  auto begun = run_in_page(
      window, fmt::format("(window.__quilloDrops[{}].push({{name: {}, type: {}, "
                          "lastModified: {}, parts: []}}), true)",
                          js_string(key), js_string(display_name(path)),
                          js_string(mime_type_of(path)), static_cast<long long>(modified)));
  if (!begun) return Fail(begun.error());
  std::string buffer(kChunk, '\0');
  // The last read comes up short and ends the loop, but gcount still tells how much to send:
  // 2,000,000 bytes go as 786,432, 786,432 and 427,136. An empty file sends no parts and becomes
  // an empty File.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    gchar* b64 =
        g_base64_encode(reinterpret_cast<const guchar*>(buffer.data()), static_cast<gsize>(got));
    // Base64 has no quotes or backslashes, so it can stand in a script string as it is. atob gives
    // one character per byte, which the loop copies into the array.
    std::string script = fmt::format(
        "((s) => {{ const a = new Uint8Array(s.length); for (let i = 0; i < s.length; i++) "
        "a[i] = s.charCodeAt(i); const f = window.__quilloDrops[{}]; "
        "f[f.length - 1].parts.push(new Blob([a])); return true; }})(atob(\"{}\"))",
        js_string(key), b64);
    g_free(b64);
    auto sent = run_in_page(window, script);
    if (!sent) return Fail(sent.error());
  }
  // Reaching the end sets only the eof and fail bits, so bad() singles out a real read error.
  if (in.bad()) return Fail("can't read " + path.string());
  return Ok();
}

// What the drop handlers of one view share.
struct DropWatch {
  std::weak_ptr<Window> window;
  Tasks* tasks = nullptr;
  // Only the drag signals use them, all on the main thread.
  std::vector<std::filesystem::path> paths;
};

void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint,
                           guint, gpointer user) {
  auto* watch = static_cast<DropWatch*>(user);
  std::vector<std::filesystem::path> paths;
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      // Null for anything but a local file URI, so a dragged web link adds no path and the drop is
      // left to the web view.
      if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  watch->paths = std::move(paths);
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer user) {
  auto* watch = static_cast<DropWatch*>(user);
  // Emptied on taking, so a later drag can't deliver these files again.
  std::vector<std::filesystem::path> paths = std::exchange(watch->paths, {});
  // Drags without files stay the web view's.
  if (paths.empty()) return FALSE;
  // The FALSE tells the source not to delete the originals, even when it offered a move.
  gtk_drag_finish(context, TRUE, FALSE, time);
  // Captures copies and not `watch`, which is freed with the view and may be gone when the task
  // runs.
  watch->tasks->spawn([window = watch->window, paths = std::move(paths), x, y] {
    if (auto w = window.lock()) (void)deliver_dropped_files(*w, paths, x, y);
  });
  return TRUE;
}

}  // namespace

void watch_file_drops(WebKitWebView* view, std::weak_ptr<Window> window, Tasks& tasks) {
  auto* watch = new DropWatch;
  watch->window = std::move(window);
  watch->tasks = &tasks;
  // Call this once per view: setting the same key again frees the first DropWatch while its
  // handlers are still connected to it.
  g_object_set_data_full(G_OBJECT(view), "quillo-file-drops", watch,
                         [](gpointer p) { delete static_cast<DropWatch*>(p); });
  // Connected before the web view's own handlers, which run last.
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), watch);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), watch);
}

Result<int> deliver_dropped_files(Window& window, const std::vector<std::filesystem::path>& paths,
                                  int x, int y) {
  const std::string key = drop_key();
  auto begun = run_in_page(
      window, fmt::format("((window.__quilloDrops ||= {{}})[{}] = [], true)", js_string(key)));
  if (!begun) return Fail(begun.error());
  for (const auto& path : paths) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    // On failure the list is removed, so the page doesn't keep the parts already sent.
    if (auto sent = send_file(window, key, path, in); !sent) {
      (void)run_in_page(window, fmt::format("delete window.__quilloDrops[{}]", js_string(key)));
      return Fail(sent.error());
    }
  }
  // With an empty list the script returns 0 and sends no event. A point outside the viewport has
  // no element, so the root element gets the drop.
  auto dropped = run_in_page(
      window,
      fmt::format("((key, x, y) => {{ const files = window.__quilloDrops[key]; "
                  "delete window.__quilloDrops[key]; if (!files.length) return 0; "
                  "const dt = new DataTransfer(); "
                  "for (const f of files) dt.items.add(new File(f.parts, f.name, "
                  "{{type: f.type, lastModified: f.lastModified}})); "
                  "const target = document.elementFromPoint(x, y) || document.documentElement; "
                  "target.dispatchEvent(new DragEvent('drop', {{bubbles: true, cancelable: true, "
                  "composed: true, clientX: x, clientY: y, dataTransfer: dt}})); "
                  "return dt.files.length; }})({}, {}, {})",
                  js_string(key), x, y));
  if (!dropped) return Fail(dropped.error());
  // Text that isn't JSON parses to a discarded value here instead of throwing, and the integer
  // check refuses it.
  auto count = nlohmann::json::parse(*dropped, nullptr, /*allow_exceptions=*/false);
  if (!count.is_number_integer()) return Fail("the page did not count the dropped files");
  return count.get<int>();
}

}  // namespace quillo::platform::gtk
