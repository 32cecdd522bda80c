// The command bridge's two scripts.
//
// The message handler lives in a script world of its own, so the page's own
// scripts cannot reach it. The world's script is injected only into the top
// frame of pages of the app's own origin; it carries calls from the page to the
// handler and answers back through DOM events whose detail is JSON text (a
// text is the one kind of value that crosses between worlds unchanged). The
// page's half defines window.__QUILLO_IPC__.invoke(command, args) -> Promise.
// Pages of any other origin get neither script, and the handler checks every
// call again against the access table with the web view's current URL.
#include "platform/gtk/gtk_impl.h"

namespace quillo::platform::gtk {

const char* const kBridgeWorld = "quillo-bridge";
const char* const kBridgeHandler = "quillo";

const char* bridge_world_script() {
  return R"JS(
document.addEventListener('quillo-ipc-call', async (event) => {
  let call;
  try { call = JSON.parse(event.detail); } catch { return; }
  const answer = (r) => document.dispatchEvent(
      new CustomEvent('quillo-ipc-reply', { detail: JSON.stringify(r) }));
  try {
    const value = await window.webkit.messageHandlers.quillo.postMessage(
        { cmd: String(call.cmd), args: JSON.stringify(call.args ?? {}) });
    answer({ id: call.id, ok: true, value: value ?? null });
  } catch (err) {
    answer({ id: call.id, ok: false, error: String((err && err.message) || err) });
  }
});
)JS";
}

const char* bridge_page_script() {
  return R"JS(
(() => {
  if (window.__QUILLO_IPC__) return;
  let next = 0;
  const waiting = new Map();
  document.addEventListener('quillo-ipc-reply', (event) => {
    let reply;
    try { reply = JSON.parse(event.detail); } catch { return; }
    const w = waiting.get(reply.id);
    if (!w) return;
    waiting.delete(reply.id);
    if (reply.ok) w.resolve(reply.value); else w.reject(new Error(reply.error));
  });
  Object.defineProperty(window, '__QUILLO_IPC__', {
    value: Object.freeze({
      invoke(cmd, args) {
        return new Promise((resolve, reject) => {
          const id = ++next;
          waiting.set(id, { resolve, reject });
          document.dispatchEvent(new CustomEvent('quillo-ipc-call',
              { detail: JSON.stringify({ id, cmd: String(cmd), args: args ?? {} }) }));
        });
      },
    }),
  });
})();
)JS";
}

}  // namespace quillo::platform::gtk
