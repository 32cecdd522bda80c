#!/bin/sh
# Runs a window test under its own X server and session bus, with a scratch
# HOME, so tests run side by side and where there is no display or bus.
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/quillo-gtk-test.XXXXXX")
# The scratch HOME goes when the test ends, however it ends; the test is
# therefore run as a child, not exec'd, so that this trap still runs.
trap 'rm -rf "$home"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
# ASan's leak check does not know GTK's process-lifetime caches.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
# Under the sanitizers the window shows none of the frames that WebKit hands
# over as DMA-BUF; its shared-memory path shows them.
export WEBKIT_DISABLE_DMABUF_RENDERER=1
status=0
xvfb-run -a -s '-screen 0 1920x1080x24' dbus-run-session -- "$@" || status=$?
exit "$status"
