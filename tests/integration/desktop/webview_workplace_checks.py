#!/usr/bin/python3
"""The dashboard's workplace checks in WebKitGTK, the desktop window's engine.

Usage: webview_workplace_checks.py URL PAGE_CHECKS_JS PHONES WIDTHxHEIGHT[,WxH...] SHOT_PREFIX

Opens URL in a WebKit2 view of each size (an offscreen GTK window, so any
size fits the X display), waits for PHONES live tiles, runs the page-side
checks of PAGE_CHECKS_JS and the ones below, saves SHOT_PREFIX-WxH.png and
prints one JSON line per size. The window's own view has no script hook;
this view is the same engine, version and page.
"""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
gi.require_foreign("cairo")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

ERRORS_AT_START = """
window.__pageErrors = [];
addEventListener('error', (e) => window.__pageErrors.push(String(e.message)));
addEventListener('unhandledrejection', (e) => window.__pageErrors.push(String(e.reason)));
const __consoleError = console.error.bind(console);
console.error = (...a) => { window.__pageErrors.push(a.map(String).join(' ')); __consoleError(...a); };
"""

CHECKS = """
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (f, ms) => { const end = Date.now() + ms; while (Date.now() < end) { if (f()) return true; await sleep(200); } return false; };
const c = window.workplaceChecks;
const out = {};
out.bars = { header: document.querySelector('.topbar').getBoundingClientRect().height,
  selection: document.getElementById('selection-bar').getBoundingClientRect().height };
out.emoji = c.emojiInPage();
out.panels = c.panelsInPage();
out.escapeCloses = c.escapeClosesDock();
window.tessaro.dock.show(document.getElementById('scripts'));
await until(() => document.querySelectorAll('#scripts .script-item').length > 0, 10000);
await sleep(300);
out.scriptIcons = document.querySelectorAll('#scripts .script-icon svg.icon').length;
out.blankIcons = c.blankIconsInPage();
c.escapeClosesDock();
// Keys: none reaches a phone unless the pointer is on its screen.
const sent = [];
const send = WebSocket.prototype.send;
WebSocket.prototype.send = function (data) {
  try { const m = JSON.parse(data); if (m.action === 'keyevent' || m.action === 'text') sent.push(m.action); } catch (e) {}
  return send.call(this, data);
};
const key = (k) => document.body.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
document.activeElement?.blur();
key('a');
out.keysOffScreen = sent.length;
const screen = document.querySelector('.tile[data-video="live"] .screen');
screen.dispatchEvent(new PointerEvent('pointerenter'));
key('b');
out.keysOnScreen = sent.length - out.keysOffScreen;
screen.dispatchEvent(new PointerEvent('pointerleave'));
const before = sent.length;
key('c');
out.keysAfterLeave = sent.length - before;
WebSocket.prototype.send = send;
// Full screen: the picture takes the window's height.
screen.closest('.tile').querySelector('[data-button="expand"]').click();
await until(() => (document.querySelector('.tile.fullscreen .screen')?.getBoundingClientRect().height ?? 0) > 100, 5000);
await sleep(700);
out.fullScreen = { height: document.querySelector('.tile.fullscreen .screen').getBoundingClientRect().height, window: innerHeight };
return JSON.stringify(out);
"""


class Page:
    def __init__(self, url, width, height):
        manager = WebKit2.UserContentManager()
        manager.add_script(WebKit2.UserScript.new(
            ERRORS_AT_START, WebKit2.UserContentInjectedFrames.TOP_FRAME,
            WebKit2.UserScriptInjectionTime.START, None, None))
        self.view = WebKit2.WebView.new_with_user_content_manager(manager)
        self.failed_requests = []
        self.view.connect("resource-load-started", self._watch)
        self.window = Gtk.OffscreenWindow()
        self.window.set_default_size(width, height)
        self.window.add(self.view)
        self.window.show_all()
        self.view.load_uri(url)

    def _watch(self, _view, resource, _request):
        def finished(res):
            response = res.get_response()
            status = response.get_status_code() if response else 0
            if status >= 400:
                self.failed_requests.append(f"{status} {res.get_uri()}")
        resource.connect("finished", finished)

    def wait(self, seconds):
        loop = GLib.MainLoop()
        GLib.timeout_add(int(seconds * 1000), loop.quit)
        loop.run()

    def js(self, body, is_function=False):
        loop = GLib.MainLoop()
        box = {}

        def done(view, result):
            try:
                value = (view.call_async_javascript_function_finish(result) if is_function
                         else view.evaluate_javascript_finish(result))
                box["value"] = value.to_string() if value and not value.is_undefined() else None
            except Exception as e:
                box["error"] = str(e)
            loop.quit()

        if is_function:
            self.view.call_async_javascript_function(body, -1, None, None, None, None, done)
        else:
            self.view.evaluate_javascript(body, -1, None, None, None, done)
        loop.run()
        if "error" in box:
            raise RuntimeError(box["error"])
        return box.get("value")

    def snapshot(self, path):
        loop = GLib.MainLoop()

        def done(view, result):
            try:
                view.get_snapshot_finish(result).write_to_png(path)
            except Exception as e:  # a missing picture must not hang the checks
                print(f"snapshot {path}: {e}", file=sys.stderr)
            loop.quit()

        self.view.get_snapshot(WebKit2.SnapshotRegion.VISIBLE, WebKit2.SnapshotOptions.NONE, None, done)
        loop.run()


def check_size(url, page_checks, phones, width, height, shot):
    page = Page(url, width, height)
    live = 0
    for attempt in range(240):
        page.wait(0.5)
        try:
            live = int(page.js("document.querySelectorAll('.tile[data-video=\"live\"]').length") or 0)
        except RuntimeError:
            live = 0
        if live >= phones:
            break
        # A page that found no picture in a minute (a loaded machine) loads once more.
        if attempt == 120:
            page.view.reload()
    else:
        states = page.js("JSON.stringify([...document.querySelectorAll('.tile')].map((t) => t.dataset.video))")
        return {"size": f"{width}x{height}", "error": f"only {live} live tiles: {states}"}
    page.snapshot(shot.replace(".png", "-grid.png"))
    page.js(page_checks)
    result = json.loads(page.js(CHECKS, is_function=True))
    page.snapshot(shot)
    result["size"] = f"{width}x{height}"
    result["pageErrors"] = json.loads(page.js("JSON.stringify(window.__pageErrors)"))
    result["failedRequests"] = page.failed_requests
    page.window.destroy()
    return result


def problems(r, height):
    out = []
    if "error" in r:
        return [r["error"]]
    if r["bars"]["header"] > 56 or r["bars"]["selection"] > 48:
        out.append(f"bars not one line: {r['bars']}")
    for p in r["panels"]:
        if p["open"] != 1 or p["rowTiles"] < 2 or p["tileWidth"] < 140 or p["lowContrast"]:
            out.append(f"panel {p}")
    for key in ("emoji", "blankIcons", "pageErrors", "failedRequests"):
        if r[key]:
            out.append(f"{key}: {r[key]}")
    if not r["escapeCloses"]:
        out.append("Esc left the dock open")
    if r["scriptIcons"] < 30:
        out.append(f"script icons: {r['scriptIcons']}")
    if r["keysOffScreen"] or r["keysAfterLeave"] or r["keysOnScreen"] != 1:
        out.append(f"keys: off {r['keysOffScreen']}, on {r['keysOnScreen']}, after {r['keysAfterLeave']}")
    if r["fullScreen"]["height"] < 0.8 * height:
        out.append(f"full screen {r['fullScreen']}")
    return out


def main():
    url, page_checks_path, phones, sizes, prefix = sys.argv[1:6]
    with open(page_checks_path, encoding="utf-8") as f:
        page_checks = f.read()
    failed = False
    for size in sizes.split(","):
        width, height = (int(v) for v in size.split("x"))
        result = check_size(url, page_checks, int(phones), width, height, f"{prefix}-{size}.png")
        found = problems(result, height)
        result["problems"] = found
        failed = failed or bool(found)
        print(json.dumps(result), flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
