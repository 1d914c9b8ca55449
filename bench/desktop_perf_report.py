#!/usr/bin/env python3
"""Where the program's CPU time goes, from a `perf record` of its whole process tree.

    desktop_perf_report.py PERF_DATA PROBE_FIGURES [--rest-from 20 --rest-to 30]

PERF_DATA is a recording made with `perf record -k mono -e cpu-clock --call-graph dwarf`
of the program from its launch (bench/desktop_peers.sh with PERF=folder makes one per
run); PROBE_FIGURES is bench/desktop_probe's output of the same run, for the launch time
(start_monotonic_ms), the list drawn (drawn_ms) and the window's changes.

Prints, for the start-up (launch to the list drawn) and for the rest window (from
--rest-from to --rest-to seconds after launch): CPU milliseconds per process and thread,
with the libraries they ran in; per part of the program (each sample counted for the
first part, in the order of PARTS, that one of its stack frames belongs to), with the
times of the first and last sample of each part; per function (the first frame outside
the kernel and the C and C++ libraries) and per leaf function; and for the start-up a
timeline in steps of 250 ms. The recording's sampling rate
bounds the precision (at 499 Hz a sample stands for 2 ms).
"""

import argparse
import collections
import re
import subprocess
import sys

# Parts of the program, each known by its functions (substrings of the demangled names
# on the stack); a sample counts for the first part whose functions it holds.
PARTS = [
    ("session file read (session.json, side files)",
     ["load_session_database", "SideFiles::read", "read_file_bytes"]),
    ("torrents handed to the engine (metainfo parsed, added)",
     ["EngineSession::restore", "parse_source", "add_to_session", "register_torrent"]),
    ("engine start (session, listener)", ["EngineSession::start", "start_engine",
                                          "listen_in_range", "EngineSession::EngineSession"]),
    ("status refresh into the cache (state_update_alert)",
     ["on_state_update", "StatusCache::update", "refresh_statuses", "post_torrent_updates"]),
    ("snapshot: records and their JSON text", ["torrent_snapshot", "EngineSession::list",
                                               "TextWriter", "StatusCache::stats"]),
    ("events handed to the web view (memory file, user message, the extension's hand-over)",
     ["PagePayload", "sealed_file_of", "deliver_to_page", "webkit_web_view_send_message_to_page",
      "emit_text", "on_user_message", "mapped_payload"]),
    ("page's assets served (scheme requests)", ["serve_scheme_request"]),
    ("page's commands answered (details, settings)", ["dispatch_command", "handle_message",
                                                      "on_script_message", "PageResponder"]),
    ("alert loop", ["AlertRouter", "alert_router"]),
    ("window and web view created", ["GtkApp::create_main_window"]),
    ("setup hook (settings, waiting for the engine)", ["setup_app"]),
    ("GTK and the shell initialised", ["GtkApp::initialise", "gtk_init", "build_app"]),
    ("GTK events and drawing", ["gtk_main_do_event", "gdk_window_process", "gtk_widget_draw",
                                "_gdk_frame_clock", "gdk_frame_clock"]),
]

SAMPLE_HEAD = re.compile(r"^(?P<comm>.+?)\s+(?P<pid>\d+)/(?P<tid>\d+)\s+(?P<time>\d+\.\d+):\s+"
                         r"(?P<period>\d+)\s+")
FRAME = re.compile(r"^\s+[0-9a-f]+\s+(?P<sym>.*?)\s+\((?P<dso>[^()]*)\)\s*$")


def probe_figures(path):
    figures, changes = {}, []
    with open(path) as file:
        for line in file:
            key, _, value = line.rstrip("\n").partition("=")
            if key == "change":
                changes.append(value)
            else:
                figures[key] = value
    return figures, changes


def short_dso(dso):
    name = dso.rsplit("/", 1)[-1]
    if name.startswith("[") or not name:
        return name or "[unknown]"
    return re.sub(r"\.so[.\d]*$", "", name)


def samples(data):
    """Yields (comm, pid, tid, time_s, period_ns, frames) per sample, leaf first."""
    command = ["perf", "script", "--no-inline", "-i", data, "-F",
               "comm,pid,tid,time,period,ip,sym,dso"]
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True, errors="replace") as perf:
        head, frames = None, []
        for line in perf.stdout:
            if not line.strip():
                if head:
                    yield (*head, frames)
                head, frames = None, []
                continue
            match = SAMPLE_HEAD.match(line)
            if match and not line[0].isspace():
                if head:
                    yield (*head, frames)
                head = (match["comm"], int(match["pid"]), int(match["tid"]),
                        float(match["time"]), int(match["period"]))
                frames = []
                continue
            frame = FRAME.match(line)
            if frame and head:
                frames.append((frame["sym"], frame["dso"]))
        if head:
            yield (*head, frames)


def part_of(frames):
    for name, needles in PARTS:
        for symbol, _ in frames:
            if any(needle in symbol for needle in needles):
                return name
    return None


TIMELINE_MS = 250
RUNTIME_LIBRARIES = ("[kernel.kallsyms]", "libc", "libstdc++", "ld-linux-x86-64", "libm",
                     "inlined")


def function_of(frames):
    for symbol, dso in frames:
        library = short_dso(dso)
        if library not in RUNTIME_LIBRARIES:
            return f"{symbol if symbol != '[unknown]' else '?'} ({library})"
    return f"{frames[0][0]} ({short_dso(frames[0][1])})" if frames else "?"


class Span:
    """CPU time of one slice of the run, by thread and by part."""

    def __init__(self, label):
        self.label = label
        self.threads = collections.defaultdict(float)
        self.thread_dsos = collections.defaultdict(lambda: collections.defaultdict(float))
        self.parts = collections.defaultdict(float)
        self.thread_parts = collections.defaultdict(lambda: collections.defaultdict(float))
        self.part_times = {}
        self.processes = collections.defaultdict(float)
        self.functions = collections.defaultdict(float)
        self.leaves = collections.defaultdict(float)
        self.timeline = collections.defaultdict(lambda: collections.defaultdict(float))

    def add(self, process, thread, main, at_ms, ms, frames):
        self.threads[thread] += ms
        self.processes[process] += ms
        leaf = next((short_dso(dso) for _, dso in frames if dso != "inlined"), "[unknown]")
        self.thread_dsos[thread][leaf] += ms
        part = part_of(frames) or f"other, {'main thread' if main else 'other threads'}, in {leaf}"
        if process.startswith("WebKitWebProces") or process.startswith("WebKitNetworkP"):
            part = f"{process.split('/')[0]}: {leaf}"
        self.parts[part] += ms
        bucket = self.timeline[int(at_ms // TIMELINE_MS)]
        bucket[process.split("/")[0]] += ms
        bucket["part: " + part] += ms
        self.functions[f"{process.split('/')[0]}: {function_of(frames)}"] += ms
        leaf_symbol = frames[0][0] if frames else "?"
        self.leaves[f"{process.split('/')[0]}: {leaf_symbol} ({short_dso(frames[0][1]) if frames else '?'})"] += ms
        self.thread_parts[thread][part] += ms
        first, last = self.part_times.get(part, (at_ms, at_ms))
        self.part_times[part] = (min(first, at_ms), max(last, at_ms))

    def print_timeline(self):
        print(f"  timeline, per {TIMELINE_MS} ms (CPU ms by process; the two main parts):")
        for index in range(min(self.timeline, default=0), max(self.timeline, default=-1) + 1):
            bucket = self.timeline.get(index, {})
            processes = ", ".join(f"{name} {ms:.0f}" for name, ms in sorted(bucket.items())
                                  if not name.startswith("part: "))
            parts = sorted(((ms, name[6:]) for name, ms in bucket.items()
                            if name.startswith("part: ")), reverse=True)[:2]
            doing = "; ".join(f"{name} {ms:.0f}" for ms, name in parts)
            print(f"    {index * TIMELINE_MS:6d} ms  {processes or '-'}" + (f"  ({doing})" if doing else ""))

    def print(self, top):
        total = sum(self.threads.values())
        print(f"{self.label}: {total:.0f} ms of CPU sampled")
        print("  by process:")
        for process, ms in sorted(self.processes.items(), key=lambda item: -item[1]):
            print(f"    {ms:8.1f} ms  {process}")
        print("  by thread (the libraries its samples were in, then its main parts):")
        for thread, ms in sorted(self.threads.items(), key=lambda item: -item[1])[:top]:
            dsos = sorted(self.thread_dsos[thread].items(), key=lambda item: -item[1])[:4]
            where = ", ".join(f"{name} {value:.0f}" for name, value in dsos)
            parts = sorted(self.thread_parts[thread].items(), key=lambda item: -item[1])[:2]
            doing = "; ".join(f"{name} {value:.0f}" for name, value in parts)
            print(f"    {ms:8.1f} ms  {thread}: {where}\n                 {doing}")
        print("  by part (first and last sample, ms after launch):")
        for part, ms in sorted(self.parts.items(), key=lambda item: -item[1])[:top]:
            first, last = self.part_times[part]
            print(f"    {ms:8.1f} ms  {part}  [{first:.0f}-{last:.0f}]")
        print("  by function (the first frame outside the kernel and the C and C++ libraries):")
        for function, ms in sorted(self.functions.items(), key=lambda item: -item[1])[:top]:
            print(f"    {ms:8.1f} ms  {function[:150]}")
        print("  by leaf function (where the samples fell):")
        for function, ms in sorted(self.leaves.items(), key=lambda item: -item[1])[:top]:
            print(f"    {ms:8.1f} ms  {function[:150]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data")
    parser.add_argument("figures")
    parser.add_argument("--rest-from", type=float, default=20)
    parser.add_argument("--rest-to", type=float, default=30)
    parser.add_argument("--top", type=int, default=14)
    arguments = parser.parse_args()
    figures, changes = probe_figures(arguments.figures)
    if "start_monotonic_ms" not in figures or "drawn_ms" not in figures:
        sys.exit("desktop_perf_report: the probe's figures lack the launch or the list drawn")
    launch_ms = float(figures["start_monotonic_ms"])
    drawn_ms = float(figures["drawn_ms"])
    start = Span(f"start-up, launch to the list drawn at {drawn_ms:.0f} ms")
    rest = Span(f"at rest, {arguments.rest_from:g}-{arguments.rest_to:g} s after launch")
    recorded = [sample for sample in samples(arguments.data)
                if sample[0] != "perf" and not sample[0].startswith("perf-exec")]
    # A process is named by its main thread's command name.
    processes = {pid: comm for comm, pid, tid, *_ in recorded if tid == pid}
    for comm, pid, tid, time_s, period, frames in recorded:
        at_ms = time_s * 1e3 - launch_ms
        process = processes.get(pid, comm)
        thread = f"{process}/{comm} {tid}{' (main)' if tid == pid else ''}"
        ms = period / 1e6
        if 0 <= at_ms <= drawn_ms:
            start.add(process, thread, tid == pid, at_ms, ms, frames)
        elif arguments.rest_from * 1e3 <= at_ms <= arguments.rest_to * 1e3:
            rest.add(process, thread, tid == pid, at_ms, ms, frames)
    print("window changes (ms after launch, box):", "; ".join(changes) or "none")
    start.print(arguments.top)
    start.print_timeline()
    rest.print(arguments.top)


if __name__ == "__main__":
    main()
