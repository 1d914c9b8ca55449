// The command bridge in the real web view: a test page served from an embedded table
// calls shell and program commands through window.__QUILLBROOK_IPC__, listens for an
// event emitted from another thread, and reports what it saw. Needs an X display
// and QB_WINDOW_TESTS=1 (the window test runs it under its own Xvfb, with a window
// manager for the window commands); skipped otherwise,
// so that CTest never opens a window on the developer's desktop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "shell/app_context.hpp"
#include "shell/gtk/desktop.hpp"
#include "shell_gtk/main_loop.hpp"
#include "test_support/asset_table.hpp"
#include "test_support/sandbox.hpp"

namespace quillbrook::shell {
namespace {

// Served as /index.html from the asset table; the module script it loads from /bridge.js does all
// the work, so the page needs nothing but that tag.
constexpr std::string_view kPage = R"(<!doctype html>
<html><head><meta charset="UTF-8"><script type="module" src="/bridge.js"></script></head>
<body>bridge test</body></html>)";

// Each step is awaited in turn through settle, which turns a result into {ok} and a rejection into
// {err}, so one failing command never stops the ones after it and every outcome lands in out. The
// dialog and reveal steps take their paths from the first drag event, so the script throws there
// if no drag arrived and then never reports. Its last act is the report command, sent only after
// the second ping has arrived and the ping listener is removed; the C++ side quits the main loop
// on that report.
constexpr std::string_view kScript = R"(
const ipc = window.__QUILLBROOK_IPC__;
const out = { inShell: typeof ipc === "object" };
const settle = async (promise) => {
  try { return { ok: await promise }; } catch (error) { return { err: error }; }
};
out.refused = await settle(ipc.invoke("plugin:window|close"));
out.unknown = await settle(ipc.invoke("no_such_command", {}));
out.echo = await settle(ipc.invoke("echo", { value: 42, text: "h\u00e9" }));
out.later = await settle(ipc.invoke("answer_later", {}));
out.failing = await settle(ipc.invoke("fail_later", {}));
out.fullscreen = await settle(ipc.invoke("plugin:window|is_fullscreen"));
out.current = await settle(ipc.invoke("plugin:deep-link|get_current"));
out.name = await settle(ipc.invoke("plugin:app|name"));
out.autostart = [
  await settle(ipc.invoke("plugin:autostart|is_enabled")),
  await settle(ipc.invoke("plugin:autostart|enable")),
  await settle(ipc.invoke("plugin:autostart|is_enabled")),
  await settle(ipc.invoke("plugin:autostart|disable")),
  await settle(ipc.invoke("plugin:autostart|is_enabled")),
];
out.emitted = await settle(ipc.invoke("plugin:event|emit", { event: "page://hello", payload: { from: "page" } }));
const drags = [];
for (const name of ["drag://enter", "drag://over", "drag://drop", "drag://leave"]) {
  await ipc.listen(name, (event) => drags.push({ event: event.event, payload: event.payload }));
}
const dropped = new Promise((resolve) => ipc.listen("drag://drop", () => resolve(true)));
out.dropHelper = await settle(ipc.invoke("start_drop", {}));
out.dropSeen = await Promise.race([dropped, new Promise((r) => setTimeout(() => r(false), 15000))]);
await new Promise((r) => setTimeout(r, 300));
out.drags = drags;
out.location = location.href;
const link = document.createElement("a");
link.textContent = "link";
link.style.cssText = "position:fixed;inset:0;display:block;background:#eee";
document.body.append(link);
// A plain link: the page neither navigates nor opens it.
link.href = "https://example.invalid/plain";
out.plainClick = await settle(ipc.invoke("click_link", { waitMs: 700 }));
out.afterPlain = location.href;
// A link that would open a new window goes to the system's URL opener.
link.href = "https://example.invalid/new-window";
link.target = "_blank";
out.blankClick = await settle(ipc.invoke("click_link", { waitMs: 10000 }));
out.afterBlank = location.href;
// Without a file manager service on the bus, revealing opens the containing folder.
out.reveal = await settle(ipc.invoke("plugin:opener|reveal_item_in_dir", { paths: [out.drags[0].payload.paths[0]] }));
out.openPath = await settle(ipc.invoke("plugin:opener|open_path", { path: "/etc" }));
const dialog = async (kind, options, drive) => {
  const [driven, answer] = await Promise.all([
    settle(ipc.invoke("drive_dialog", { title: options.title, ...drive })),
    settle(ipc.invoke(`plugin:dialog|${kind}`, { options })),
  ]);
  return driven.err ? driven : answer;
};
const torrent = out.drags[0].payload.paths[0];
const folder = torrent.slice(0, torrent.lastIndexOf("/"));
out.openFile = await dialog("open", {
  title: "Pick a torrent", filters: [{ name: "Torrent files", extensions: ["torrent"] }],
  defaultPath: folder }, { location: torrent, key: "Return" });
out.cancelled = await dialog("open", { title: "Pick nothing" }, { key: "Escape" });
out.saveFile = await dialog("save", { title: "Save as", defaultPath: folder + "/new.torrent" },
  { key: "Return" });
// A folder dialog opened on its default path picks that folder when accepted.
out.pickFolder = await dialog("open", { title: "Pick a folder", directory: true,
  defaultPath: folder }, { key: "Return" });
// A dialog without a title of its own bears the program's name.
out.untitled = await dialog("open", {}, { title: "Quillbrook Client", key: "Escape" });
// The page's script dialogs are the program's own, titled with its name, and answer the
// page as the web's own dialogs do.
const scripted = async (drive, show) => {
  const driven = settle(ipc.invoke("drive_dialog", { title: "Quillbrook Client", ...drive }));
  const shown = show();
  const answer = await driven;
  return answer.err ? answer : { ok: shown };
};
out.scriptDialogs = [];
for (const [drive, show] of [
  [{ key: "Return" }, () => window.confirm("Remove it?")],
  [{ key: "Escape" }, () => window.confirm("Remove it?")],
  [{ type: "typed", key: "Return" }, () => window.prompt("Name?", "draft")],
  [{ key: "Escape" }, () => window.prompt("Name?", "draft")],
  [{ key: "Return" }, () => window.alert("Done.") ?? "closed"],
]) {
  out.scriptDialogs.push(await scripted(drive, show));
  if (out.scriptDialogs.at(-1).err) break;
}
const resized = new Promise((resolve) => ipc.listen("window://resize", (event) => {
  if (event.payload.width === 900) resolve(event.payload);
}));
out.resizeHelper = await settle(ipc.invoke("resize_window", { width: 900, height: 650 }));
out.resized = await Promise.race([resized, new Promise((r) => setTimeout(() => r(null), 10000))]);
// The window commands, answered once the window manager has done its part.
const until = async (check, ms) => {
  for (let waited = 0; waited < ms; waited += 100) {
    if (await check()) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
};
const is = (command, value) => async () => (await ipc.invoke(`plugin:window|${command}`)) === value;
out.windowCommands = [];
out.windowCommands.push(await settle(ipc.invoke("plugin:window|toggle_maximize")));
out.windowCommands.push(await until(is("is_maximized", true), 5000));
out.windowCommands.push(await settle(ipc.invoke("plugin:window|toggle_maximize")));
out.windowCommands.push(await until(is("is_maximized", false), 5000));
out.windowCommands.push(await settle(ipc.invoke("plugin:window|set_fullscreen", { value: true })));
out.windowCommands.push(await until(is("is_fullscreen", true), 5000));
out.windowCommands.push(await settle(ipc.invoke("plugin:window|set_fullscreen", { value: false })));
out.windowCommands.push(await until(is("is_fullscreen", false), 5000));
out.windowCommands.push(await settle(ipc.invoke("plugin:window|set_fullscreen", {})));
out.windowCommands.push(await settle(ipc.invoke("plugin:window|minimize")));
// Events arrive as data, not as scripts: a key "__proto__" stays the payload's own, as
// JSON has it, and each listener gets a value of its own. The large payload travels in
// a memory file, the small one inside the message.
const data = { first: [], second: [] };
const allData = new Promise((resolve) => {
  ipc.listen("test://data", (event) => {
    const payload = event.payload;
    data.first.push({ own: Object.hasOwn(payload, "__proto__"), polluted: payload.polluted ?? null,
      text: payload.text ?? null, rows: payload.rows?.length ?? 0, last: payload.rows?.at(-1) ?? null });
    payload.changed = true;
    if (data.first.length === 2) resolve(true);
  });
});
await ipc.listen("test://data", (event) => data.second.push(Object.hasOwn(event.payload, "changed")));
out.dataHelper = await settle(ipc.invoke("start_data_events", {}));
out.dataSeen = await Promise.race([allData, new Promise((r) => setTimeout(() => r(false), 10000))]);
out.data = data;
const pings = [];
let stop;
const finish = async () => {
  await stop();
  out.pings = pings;
  await ipc.invoke("report", out);
};
stop = await ipc.listen("test://ping", (event) => {
  pings.push(event.payload);
  if (pings.length === 2) finish();
});
await ipc.invoke("start_pings", {});
)";

// Finds the X window id of the main window, which xdotool and the drop helper need. It scans the
// mapped top-level windows titled with the program's name and skips any that has a transient
// parent, because the program's dialogs carry the same title. With several matches the last one
// wins; with none the result is 0.
unsigned long main_window_xid() {
  unsigned long xid = 0;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item; item = item->next) {
    GtkWidget* widget = GTK_WIDGET(item->data);
    // Toplevels that are not GtkWindows get a null title, which the check below rejects.
    const char* title = GTK_IS_WINDOW(widget) ? gtk_window_get_title(GTK_WINDOW(widget)) : nullptr;
    // The program's own dialogs carry its name too, over the main window.
    if (gtk_widget_get_mapped(widget) && gtk_widget_get_window(widget) && title &&
        std::string_view(title) == "Quillbrook Client" &&
        !gtk_window_get_transient_for(GTK_WINDOW(widget))) {
      // Needs the GDK X11 backend, which is why the test requires DISPLAY.
      xid = gdk_x11_window_get_xid(gtk_widget_get_window(widget));
    }
  }
  // Only the list is freed; the windows in it were not given extra references.
  g_list_free(windows);
  return xid;
}

// Runs a program to its end; its exit code, or -1.
int run_process(const std::vector<std::string>& command) {
  // Forks and execs the command, searching PATH for its first word, and blocks until it ends. A
  // child whose exec fails exits with 127. A failed fork, a failed wait or a child killed by a
  // signal all give -1.
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> argv;
    // execvp wants non-const char pointers; the strings belong to command, which stays alive in
    // the child until the exec.
    for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = -1;
  // When fork fails, child is negative and waitpid is never called.
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The lines a program prints.
std::vector<std::string> lines_of(const std::string& command) {
  // Runs the command through the shell with popen and returns its output split into lines, with
  // trailing CR and LF removed. If popen fails, the result is empty. A line longer than 255 bytes
  // comes back as several entries, since fgets stops at the buffer size minus one.
  std::vector<std::string> lines;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe)) {
      std::string line = buffer;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      lines.push_back(line);
    }
    ::pclose(pipe);
  }
  return lines;
}

// The system's URL opener, for this test: a handler of https and mailto links and of
// folders that writes each URL it is given to a file.
void install_url_recorder(const std::filesystem::path& home, const std::filesystem::path& opened) {
  // Writes a shell script that appends its first argument and a newline to opened. A desktop entry
  // under the temporary XDG data folder then registers it as the handler for https, mailto and
  // directories. Finally mimeapps.list under the XDG config folder makes it the default handler,
  // not just a candidate.
  const auto script = home / "record-url";
  testing::write_file(script, "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n");
  // Without the execute bit, the desktop entry's Exec line could not run the script.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // %u hands one URL per run, matching the script's $1.
  testing::write_file(
      home / "data" / "applications" / "qb-url-recorder.desktop",
      "[Desktop Entry]\nType=Application\nName=URL recorder\nExec=" + script.string() +
          " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;inode/directory;\n"
          "NoDisplay=true\n");
  testing::write_file(home / "config" / "mimeapps.list",
                      "[Default Applications]\n"
                      "x-scheme-handler/https=qb-url-recorder.desktop\n"
                      "x-scheme-handler/mailto=qb-url-recorder.desktop\n"
                      "inode/directory=qb-url-recorder.desktop\n");
}

// Builds the desktop app with the dialog, opener, deep-link and autostart features. A setup hook
// records page events, and an invoke handler answers the page's test commands. The main loop runs
// until the page's report quits it or 60 seconds pass, and then each field of the report is
// checked. Commands that block, such as running xdotool or waiting for files, work on detached
// threads and answer through the responder, so the main loop keeps serving the page and its
// dialogs meanwhile.
TEST(GtkBridge, PageCallsCommandsAndReceivesEvents) {
  const char* enabled = std::getenv("QB_WINDOW_TESTS");
  // Both conditions must hold: DISPLAY is set and QB_WINDOW_TESTS is exactly "1".
  if (!std::getenv("DISPLAY") || !enabled || std::string_view(enabled) != "1") {
    GTEST_SKIP() << "runs under the window test's Xvfb (QB_WINDOW_TESTS=1)";
  }
  // The XDG variables are set before the app is built, so its data, cache and config go under the
  // temporary home. This covers the autostart entry and the URL recorder's defaults; setenv
  // replaces any values already set.
  const auto home = testing::make_temp_dir("qb-bridge");
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);

  static testing::AssetTable table;  // outlives the web view
  table.add("/index.html", kPage);
  table.add("/bridge.js", kScript);

  // This file does not exist until the recorder first runs; click_link waits for it to appear.
  const auto opened = home / "opened-urls.txt";
  install_url_recorder(home, opened);
  // The space in the name checks that the path arrives as is. The same path is expected in the
  // drag events and the open dialog's answer, and its folder, home, is expected from the reveal,
  // save and folder steps.
  const std::string dropped = (home / "a b.torrent").string();
  // Only the file's existence and its .torrent extension matter: the drop needs a real file and
  // the open dialog filters on that extension.
  testing::write_file(dropped, "d8:announce0:e");
  // Stays null unless the page's report command arrives, so a null report after run means the page
  // stopped early.
  Json report;
  std::vector<std::string> from_page;
  // The dialogs that the driver did not find, for a page stuck in another dialog.
  struct Missing {
    // Guards titles, because driver threads append to it while the test body reads it after run.
    std::mutex mutex;
    std::vector<std::string> titles;
  };
  // Static so detached driver threads that outlive the test body still touch valid memory.
  static Missing missing_dialogs;  // outlives the driver threads
  // Set when the report arrives, which is after the page disabled autostart again.
  bool autostart_file_seen = false;
  // Expected to be gone when the report arrives, because the page disabled autostart just before.
  const auto autostart_file = home / "config" / "autostart" / "com.quillbrook.client.desktop";
  Builder builder;
  builder.plugin(DialogFeature{})
      .plugin(OpenerFeature{})
      .plugin(DeepLinkFeature{})
      .plugin(AutostartFeature{});
  builder.setup([&](const AppHandle& app) -> support::Result<void> {
    app->listen("page://hello", [&](const std::string& payload) { from_page.push_back(payload); });
    return {};
  });
  // Returns true for the commands it answers and false for any other, leaving that command
  // unhandled. The page expects no_such_command to come back as not found.
  builder.invoke_handler([&](const AppHandle& app, CommandCall& call) {
    // Each worker thread captures this copy of the responder, so it can answer after the handler
    // has returned.
    const auto responder = call.responder;
    if (call.name == "echo") {
      // Echoes the arguments back as JSON text, so the page gets its own object, non-ASCII text
      // included.
      responder->resolve(call.args->dump());
    } else if (call.name == "answer_later") {
      // answer_later and fail_later answer from another thread, checking that a result and an
      // error sent from off the main loop both reach the page.
      std::thread([responder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        responder->resolve("\"from a worker\"");
      }).detach();
    } else if (call.name == "fail_later") {
      std::thread([responder] { responder->reject("it failed"); }).detach();
    } else if (call.name == "start_pings") {
      std::thread([app, responder] {
        // Resolves first, then emits two pings from this thread. The page registered its ping
        // listener before calling start_pings, so neither ping is lost, and the second one sets
        // off the report.
        responder->resolve("null");
        (void)app->emit("test://ping", Json{{"n", 1}});
        (void)app->emit("test://ping", Json{{"n", 2}});
      }).detach();
    } else if (call.name == "start_data_events") {
      std::thread([app, responder] {
        // emit_text sends the JSON text as given, so the "__proto__" key reaches the page as
        // written. The page expects it as the payload's own key, and no polluted property on the
        // object.
        responder->resolve("null");
        (void)app->emit_text("test://data",
                             R"({"__proto__":{"polluted":true},"text":"h\u00e9 \u2028 )"
                             "\xf0\x9f\x98\x80\"}");
        // The large payload: 20000 rows, each serialized by Json and joined with commas. The page
        // expects 20000 rows, the last with id 20000.
        std::string rows = R"({"__proto__":{"polluted":true},"rows":[)";
        for (int row = 1; row <= 20000; ++row) {
          // The comma goes before every row but the first, so the array never has a leading or
          // trailing comma.
          rows += (row > 1 ? "," : "") +
                  Json{{"id", row}, {"name", "row " + std::to_string(row)}}.dump();
        }
        (void)app->emit_text("test://data", rows + "]}");
      }).detach();
    } else if (call.name == "start_drop") {
      // Drops a file on the window from another X client, as a file manager does.
      const std::string helper = std::string(QB_SOURCE_DIR) + "/tests/e2e/xdnd_drop.py";
      // The window id is looked up before the thread starts, keeping GTK calls out of the worker;
      // the helper gets it as its first argument.
      const std::vector<std::string> command = {"python3", helper,
                                                std::to_string(main_window_xid()), dropped};
      std::thread([responder, command] {
        responder->resolve(std::to_string(run_process(command)));
      }).detach();
    } else if (call.name == "click_link") {
      // A real primary click in the middle of the window, where the page put its link;
      // answers what the system's URL opener was asked to open meanwhile.
      const int wait_ms = call.args->value("waitMs", 700);
      // The point 400,300 is relative to the window. The page's link covers the whole viewport, so
      // any point inside it hits the link.
      const std::vector<std::string> command = {
          "xdotool", "mousemove", "--window", std::to_string(main_window_xid()),
          "400",     "300",       "click",    "1"};
      // Waits up to wait_ms for the recorder's file to appear: 700 ms for the plain link, where
      // nothing is expected, and 10 s for the new-window link. wait_for's result is ignored; the
      // text read afterwards decides.
      std::thread([responder, command, wait_ms, opened] {
        const int clicked = run_process(command);
        testing::wait_for([&] { return std::filesystem::exists(opened); },
                          std::chrono::milliseconds(wait_ms));
        // Gives the recorder time to finish writing its line after the file first appears.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // With the error_code overload of exists, an error counts as no file instead of throwing
        // on the worker.
        std::error_code ec;
        const std::string text =
            std::filesystem::exists(opened, ec) ? testing::read_file(opened) : std::string();
        // For the plain link the page expects clicked 0 and an empty text; for the _blank link it
        // expects the recorder's single line.
        responder->resolve(Json{{"clicked", clicked}, {"opened", text}}.dump());
      }).detach();
    } else if (call.name == "drive_dialog") {
      // Plays the user of a dialog: waits for its window (never the main window, whose
      // title may be the same), types into the focused field or a file dialog's
      // location, presses a key.
      const std::string title = call.args->value("title", "");
      const std::string location = call.args->value("location", "");
      // For file dialogs the location is also the text typed; otherwise the optional "type"
      // argument is.
      const std::string text = location.empty() ? call.args->value("type", "") : location;
      const std::string key = call.args->value("key", "Return");
      // Windows matching this id are skipped, because untitled dialogs and script dialogs carry
      // the main window's title.
      const std::string main_window = std::to_string(main_window_xid());
      std::thread([responder, title, location, text, key, main_window] {
        std::string id;
        // Polls for up to 100 rounds with 100 ms pauses, about ten seconds plus search time. The
        // title becomes an anchored pattern, so only a window with exactly that name matches. With
        // several matches, the last non-main one is used.
        for (int round = 0; round < 100 && id.empty(); ++round) {
          for (const std::string& line :
               lines_of("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null")) {
            if (line != main_window) id = line;
          }
          if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // Escape goes to whatever has focus, since another dialog may be blocking the page. The
        // title is kept for the failure message, and the rejection ends the page's script-dialog
        // loop early.
        if (id.empty()) {
          // Whatever dialog shows instead is dismissed, so that the page goes on.
          run_process({"xdotool", "key", "Escape"});
          {
            std::lock_guard lock(missing_dialogs.mutex);
            missing_dialogs.titles.push_back(title);
          }
          responder->reject("no dialog titled " + title);
          return;
        }
        // Focus first, then a pause, so the keys that follow go to the dialog.
        run_process({"xdotool", "windowfocus", id});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (!location.empty()) {
          // The location entry first, so that no typed character opens it on the way.
          run_process({"xdotool", "key", "ctrl+l"});
          // Gives the location entry time to open before typing starts.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        if (!text.empty()) {
          // Types at 20 ms per character, then pauses so the dialog has taken the text before the
          // key.
          run_process({"xdotool", "type", "--delay", "20", text});
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        run_process({"xdotool", "key", key});
        // Resolves once the key is pressed. The page awaits this answer together with the dialog's
        // own answer, which comes through the dialog command.
        responder->resolve("null");
      }).detach();
    } else if (call.name == "resize_window") {
      const std::vector<std::string> command = {"xdotool", "windowsize",
                                                std::to_string(main_window_xid()),
                                                std::to_string(call.args->value("width", 0)),
                                                std::to_string(call.args->value("height", 0))};
      std::thread([responder, command] {
        responder->resolve(std::to_string(run_process(command)));
      }).detach();
    } else if (call.name == "report") {
      // Checked at report time, after the page has disabled autostart again.
      autostart_file_seen = std::filesystem::exists(autostart_file);
      report = *call.args;
      responder->resolve("null");
      // The quit is queued as an idle call, so the loop ends after this handler returns, not
      // inside it.
      testing::quit_main_loop();
    } else {
      return false;
    }
    return true;
  });
  // The magnet link passed here is what the page expects from plugin:deep-link|get_current.
  auto app = gtk::build_desktop_app(std::move(builder), build_app_context(table.assets),
                                    {"/qb", "magnet:?xt=urn:btih:abc"});
  ASSERT_TRUE(app) << app.error().to_string();
  ASSERT_FALSE((*app)->handed_over());
  // Bounded: a page that never reports ends the loop after a minute.
  testing::quit_main_loop(60);
  // run returns 0 both after the report and after the 60 s timeout; only the report check below
  // tells them apart.
  EXPECT_EQ((*app)->run(), 0);

  {
    // Driver threads that gave up may still be appending, hence the lock.
    std::lock_guard lock(missing_dialogs.mutex);
    std::string titles;
    for (const auto& title : missing_dialogs.titles) titles += " '" + title + "'";
    ASSERT_FALSE(report.is_null()) << "the page never reported; dialogs not found:" << titles;
  }
  EXPECT_EQ(report["inShell"], true);
  EXPECT_EQ(report["refused"], (Json{{"err", "Command plugin:window|close not allowed by ACL"}}));
  EXPECT_EQ(report["unknown"], (Json{{"err", "Command no_such_command not found"}}));
  EXPECT_EQ(report["echo"], (Json{{"ok", {{"value", 42}, {"text", "h\u00e9"}}}}));
  EXPECT_EQ(report["later"], (Json{{"ok", "from a worker"}}));
  EXPECT_EQ(report["failing"], (Json{{"err", "it failed"}}));
  EXPECT_EQ(report["fullscreen"], (Json{{"ok", false}}));
  // The deep-link answer is a one-element array holding the link given at build.
  EXPECT_EQ(report["current"], (Json{{"ok", {"magnet:?xt=urn:btih:abc"}}}));
  EXPECT_EQ(report["name"], (Json{{"ok", "Quillbrook Client"}}));
  // Expected sequence: not enabled, enable answers null, enabled, disable answers null, not
  // enabled again.
  EXPECT_EQ(
      report["autostart"],
      (Json{
          {{"ok", false}}, {{"ok", nullptr}}, {{"ok", true}}, {{"ok", nullptr}}, {{"ok", false}}}));
  EXPECT_FALSE(autostart_file_seen) << "disabled again before the report";
  EXPECT_EQ(report["emitted"], (Json{{"ok", nullptr}}));
  // The page's payload arrives as compact JSON text.
  EXPECT_EQ(from_page, std::vector<std::string>{R"({"from":"page"})"});
  // A dropped file reaches the page as events and the page stays where it is.
  EXPECT_EQ(report["dropHelper"], (Json{{"ok", 0}}));
  EXPECT_EQ(report["dropSeen"], true);
  const Json& drags = report["drags"];
  ASSERT_TRUE(drags.is_array() && !drags.empty()) << drags;
  EXPECT_EQ(drags.front()["event"], "drag://enter") << drags;
  // Json{dropped} is a one-element array of paths.
  EXPECT_EQ(drags.front()["payload"]["paths"], Json{dropped}) << drags;
  // Positions are the pointer's over the web view, near its middle.
  EXPECT_GT(drags.front()["payload"]["position"]["x"].get<int>(), 100) << drags;
  // Exactly one drop is expected, and no leave event at any point of the drag.
  int drops = 0;
  for (const Json& drag : drags) {
    EXPECT_NE(drag["event"], "drag://leave") << drags;
    if (drag["event"] == "drag://drop") {
      ++drops;
      EXPECT_EQ(drag["payload"]["paths"], Json{dropped});
      EXPECT_GT(drag["payload"]["position"]["y"].get<int>(), 100) << drags;
    }
  }
  EXPECT_EQ(drops, 1) << drags;
  // The page's own address, checked again after each click to show that neither link navigated it.
  EXPECT_EQ(report["location"], "qbapp://localhost/index.html");
  // clicked 0 is xdotool's success; opened is empty because the recorder never ran within the 700
  // ms wait.
  EXPECT_EQ(report["plainClick"], (Json{{"ok", {{"clicked", 0}, {"opened", ""}}}}));
  EXPECT_EQ(report["afterPlain"], "qbapp://localhost/index.html");
  EXPECT_EQ(report["blankClick"],
            (Json{{"ok", {{"clicked", 0}, {"opened", "https://example.invalid/new-window\n"}}}}));
  EXPECT_EQ(report["afterBlank"], "qbapp://localhost/index.html");
  // The reveal answers null; what the opener was handed is checked below in the recorder's file.
  EXPECT_EQ(report["reveal"], (Json{{"ok", nullptr}}));
  // The opener refuses /etc with this message and hands nothing to the recorder.
  EXPECT_EQ(report["openPath"], (Json{{"err", "Not allowed to open path /etc"}}));
  // The opener hands a local folder over as its path or as its file URI.
  const std::string folder_uri = home.string() + "\n";
  EXPECT_TRUE(testing::wait_for([&] { return testing::read_file(opened).ends_with(folder_uri); },
                                std::chrono::seconds(10)))
      << testing::read_file(opened);
  // Typing the dropped path into the location and pressing Return picks that file.
  EXPECT_EQ(report["openFile"], (Json{{"ok", dropped}}));
  EXPECT_EQ(report["cancelled"], (Json{{"ok", nullptr}}));
  // Accepting the save dialog returns its default path, new.torrent in the home folder.
  EXPECT_EQ(report["saveFile"], (Json{{"ok", (home / "new.torrent").string()}}));
  EXPECT_EQ(report["pickFolder"], (Json{{"ok", home.string()}}));
  EXPECT_EQ(report["untitled"], (Json{{"ok", nullptr}}));
  EXPECT_EQ(report["scriptDialogs"], (Json{{{"ok", true}},
                                           {{"ok", false}},
                                           {{"ok", "typed"}},
                                           {{"ok", nullptr}},
                                           {{"ok", "closed"}}}));
  EXPECT_EQ(report["resizeHelper"], (Json{{"ok", 0}}));
  EXPECT_EQ(report["resized"], (Json{{"width", 900}, {"height", 650}}));
  // Each command answers null and is followed by a check that the state changed within five
  // seconds. set_fullscreen without value is rejected for its arguments, and minimize is refused
  // by the ACL like close.
  EXPECT_EQ(report["windowCommands"],
            (Json{{{"ok", nullptr}},
                  true,
                  {{"ok", nullptr}},
                  true,
                  {{"ok", nullptr}},
                  true,
                  {{"ok", nullptr}},
                  true,
                  {{"err", "invalid args for command set_fullscreen: expected value"}},
                  {{"err", "Command plugin:window|minimize not allowed by ACL"}}}));
  EXPECT_EQ(report["dataHelper"], (Json{{"ok", nullptr}}));
  EXPECT_EQ(report["dataSeen"], true);
  // Both payloads keep "__proto__" as an own key with no polluted property. The first carries the
  // text; the second carries the 20000 rows.
  EXPECT_EQ(report["data"]["first"], (Json{{{"own", true},
                                            {"polluted", nullptr},
                                            {"text", "h\u00e9 \u2028 \U0001F600"},
                                            {"rows", 0},
                                            {"last", nullptr}},
                                           {{"own", true},
                                            {"polluted", nullptr},
                                            {"text", nullptr},
                                            {"rows", 20000},
                                            {"last", {{"id", 20000}, {"name", "row 20000"}}}}}));
  // The second listener never sees the changed field the first listener added, so each listener
  // got its own copy of the payload.
  EXPECT_EQ(report["data"]["second"], (Json{false, false}));
  EXPECT_EQ(report["pings"], (Json{{{"n", 1}}, {{"n", 2}}}));
  // The error_code overload keeps a cleanup failure from throwing out of the test.
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
}

}  // namespace
}  // namespace quillbrook::shell
