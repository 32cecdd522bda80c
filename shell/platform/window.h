// Windows with an embedded web view, their four hooks and script evaluation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace quillo::platform {

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Position {
  int x = 0;
  int y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// What a window looks like right now (logical pixels; the position is the
// window's outer top-left corner on the screen).
struct Geometry {
  Size inner_size;
  Position position;
  bool maximized = false;
  bool minimized = false;
  bool visible = false;
};

enum class PageLoad { Started, Finished };

struct DownloadEvent {
  enum class Kind { Requested, Finished };
  Kind kind = Kind::Requested;
  std::string url;         // the download's URL
  bool succeeded = false;  // Finished only
};

class Window;

// One navigation of the window's web view, as its navigation hook sees it.
struct Navigation {
  // Which frame navigates. The web view may not say at the moment it asks:
  // WebKitGTK names the frame only once an answer arrives, so it asks with
  // Unknown and asks again with Top for a page of a local scheme (data:,
  // blob:, about:) that the top frame is about to show.
  enum class Frame { Top, Sub, Unknown };
  std::string url;
  Frame frame = Frame::Top;
  // The shell's own load (Window::navigate, the first page of the window), not
  // the page's.
  bool by_shell = false;
};

// Hooks run on the main thread. A hook that is not set lets the web view do
// its default, except that new windows are always refused.
struct WindowHooks {
  // Every navigation of the top frame or of a sub-frame: true lets it go on.
  std::function<bool(const Navigation& navigation)> on_navigation;
  // A request for a new window (window.open, target "_blank"). The platform
  // refuses the new window whatever the hook does; the page gets no window.
  std::function<void(const std::string& url)> on_new_window;
  // A page of the top frame started or finished loading; `url` is its URL.
  std::function<void(Window& window, const std::string& url, PageLoad load)> on_page_load;
  // A download was requested or ended. For Requested, false cancels it; the
  // destination is always the web view's default.
  std::function<bool(Window& window, const DownloadEvent& event)> on_download;
};

struct WindowSettings {
  std::string label;  // unique among the application's windows
  std::string url;    // the first page (see app_scheme.h for the app's own pages)
  std::string title;
  Size inner_size{800, 600};
  std::optional<Size> min_inner_size;
  bool center = false;  // centred on the primary monitor unless a saved state applies
  Rgba background{255, 255, 255, 255};  // of the window and of its web view
  // The web view's own handling of dropped files. Off: the page sees ordinary
  // HTML drag-and-drop events carrying the files.
  bool native_file_drop = true;
  bool visible = true;
  bool resizable = true;
  bool decorated = true;
  bool focused = true;
  WindowHooks hooks;
};

// Events of a window that the application-wide window-event handler sees.
struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized };
  Kind kind = Kind::CloseRequested;
  // A CloseRequested handler sets this to keep the window open.
  bool prevent_close = false;
};

// A window of the application. The handle stays valid after the native window
// is gone; its operations then fail with "window closed".
//
// Every operation may be called from any thread. On the main thread it acts at
// once; from another thread it is posted to the main thread and its result only
// says whether it could be posted. Callers of this shell ignore the failures of
// window operations, so that is enough.
class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  // The URL of the page the top frame shows or loads now ("" before any).
  virtual std::string url() const = 0;

  virtual Result<void> navigate(const std::string& url) = 0;
  // Runs `script` in the top frame's page; its value and its errors are dropped.
  virtual Result<void> eval(const std::string& script) = 0;
  // Runs `script` in the top frame's page and gives `done` its value as JSON
  // text, or the script's error. `done` runs on the main thread. Used where the
  // caller needs the answer (tests, and pages asked for a value).
  virtual void evaluate(const std::string& script,
                        std::function<void(Result<std::string>)> done) = 0;

  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> minimize() = 0;
  virtual Result<void> set_focus() = 0;
  // Asks to close the window: the window-event handler sees CloseRequested and
  // may keep it.
  virtual Result<void> close() = 0;
  // Changes the inner size; the minimum size still holds.
  virtual Result<void> set_size(Size size) = 0;

  virtual Result<Geometry> geometry() const = 0;
};

}  // namespace quillo::platform
