// Files dragged in from other programs, handed to the page.
//
// WebKitGTK gives a page dragenter, dragover and drop for a file dragged in
// from the file manager, but with an empty file list. With the web view's own
// drop handling off, the window takes the drop itself: it reads the dropped
// files and gives the page one ordinary drop event whose dataTransfer holds
// them as File objects, so the page's drop handling sees files as in any
// browser. The file:// page the web view would otherwise open is never loaded.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/event_loop.h"
#include "platform/window.h"

// As WebKit declares it, so that callers need not include WebKit.
typedef struct _WebKitWebView WebKitWebView;

namespace quillo::platform::gtk {

// Takes over file drops on `view`, which shows `window`'s page.
void watch_file_drops(WebKitWebView* view, std::weak_ptr<Window> window, Tasks& tasks);

// Reads `paths` and dispatches one drop event carrying them at (x, y) of the
// page. Folders and what cannot be read are left out. Blocks until the page
// has taken every part (call it on a task); returns how many files the event
// carried.
Result<int> deliver_dropped_files(Window& window, const std::vector<std::filesystem::path>& paths,
                                  int x, int y);

}  // namespace quillo::platform::gtk
