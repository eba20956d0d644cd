#!/usr/bin/env bash
# The real binary with a real window under Xvfb: a window titled "Quillbrook" appears at its
# size, shows the landing page (a screenshot that is not blank and holds the page's accent
# colour), and closing it the way a window manager does (WM_DELETE_WINDOW) ends the process
# with status 0. Usage: window_smoke.sh path/to/quillbrook
# QUILLBROOK_SMOKE_SHOTS names a folder to keep the screenshot in.
set -euo pipefail

if [ "${1:-}" != "--inside-xvfb" ]; then
  bin="$(realpath "${1:?usage: window_smoke.sh path/to/quillbrook}")"
  # A display number of its own, away from the usual :99, so parallel runs do not meet.
  exec xvfb-run -a -n "$((100 + RANDOM % 800))" -s "-screen 0 1600x1000x24" "$(realpath "$0")" --inside-xvfb "$bin"
fi
bin="$2"

work="$(mktemp -d)"
shots="${QUILLBROOK_SMOKE_SHOTS:-$work}"
mkdir -p "$shots"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "window smoke test: $*" >&2
  echo "--- quillbrook standard error:" >&2
  tail -n 40 "$work/stderr" >&2 || true
  exit 1
}

# Polls a command until it succeeds; gives up after a generous safety limit.
eventually() {
  local what="$1"; shift
  for _ in $(seq 1 600); do
    if "$@"; then return 0; fi
    kill -0 "$pid" 2>/dev/null || fail "quillbrook ended while waiting for $what"
    sleep 0.1
  done
  fail "gave up waiting for $what"
}

env -u QUILLBROOK_HEADLESS -u QUILLBROOK_PORT QUILLBROOK_DATA_DIR="$work/data" \
  "$bin" >"$work/stdout" 2>"$work/stderr" &
pid=$!

window_line() { xwininfo -root -tree 2>/dev/null | grep -E '^ +0x[0-9a-f]+ "Quillbrook": ' | head -n 1; }
has_window() { [ -n "$(window_line)" ]; }
eventually "the window" has_window
line="$(window_line)"
wid="$(awk '{print $1}' <<<"$line")"
echo "window: $line"
grep -q ' 1440x900+' <<<"$line" || fail "the window is not 1440x900: $line"
[ "$(xprop -id "$wid" WM_NAME)" = 'WM_NAME(STRING) = "Quillbrook"' ] ||
  [ "$(xprop -id "$wid" _NET_WM_NAME)" = '_NET_WM_NAME(UTF8_STRING) = "Quillbrook"' ] ||
  fail "the window's title is not Quillbrook: $(xprop -id "$wid" WM_NAME _NET_WM_NAME)"
grep -q 'program specified minimum size: 900 by 600' <<<"$(xprop -id "$wid" WM_NORMAL_HINTS)" ||
  fail "the window's minimum size is not 900x600: $(xprop -id "$wid" WM_NORMAL_HINTS)"

# The landing page is drawn once the screenshot holds many colours (text, borders, the hero's
# gradient) including the accent of the primary button and the brand mark.
shot="$shots/window.png"
page_drawn() {
  import -window root "$shot" 2>/dev/null || return 1
  local colours
  colours="$(identify -format '%k' "$shot" 2>/dev/null || echo 0)"
  [ "$colours" -gt 200 ] || return 1
  local palette
  palette="$(/usr/bin/convert "$shot" -unique-colors txt:-)" || return 1
  grep -qi '#2F5D50' <<<"$palette"
}
eventually "the landing page to be drawn" page_drawn
echo "screenshot: $shot ($(identify -format '%k colours, %wx%h' "$shot"))"

# Close the window as a window manager would: a WM_DELETE_WINDOW message.
/usr/bin/python3 - "$wid" <<'PY'
import sys
from Xlib import X, display, protocol
d = display.Display()
w = d.create_resource_object("window", int(sys.argv[1], 16))
protocols = d.intern_atom("WM_PROTOCOLS")
delete = d.intern_atom("WM_DELETE_WINDOW")
if delete not in (w.get_wm_protocols() or []):
    sys.exit("the window does not take WM_DELETE_WINDOW")
ev = protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
w.send_event(ev, event_mask=0)
d.flush()
PY

ended() { ! kill -0 "$pid" 2>/dev/null; }
for _ in $(seq 1 600); do ended && break; sleep 0.1; done
ended || fail "the process did not end after its window was closed"
set +e
wait "$pid"
status=$?
set -e
pid=""
[ "$status" -eq 0 ] || fail "the process ended with status $status"
if grep -q 'Quillbrook is serving at' "$work/stdout"; then fail "the binary served headless instead of opening its window"; fi
echo "window smoke test passed"
