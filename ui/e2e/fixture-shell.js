// A stand-in for the shell's page-side bridge, injected before the page loads, so
// that screenshots can show a filled list and the detail panel without the native
// half. The checks that need no torrents run without it.
//
// Library mode, for the large-library checks and the page bench: an init script run
// before this one sets `window.__QB_FIXTURE__ = { torrents: N, files: M }`; the list
// then holds N generated torrents and an inspection answers a torrent of M files.
// `window.__QB_FIXTURE_SHELL__` records the calls and the moments the list and the
// inspection were answered, and emits events to the page; it also holds the data, the
// answers and the builders, for a check to change what the stand-in answers.
(() => {
  const gib = 1024 ** 3;
  const speed = (mbps) => ({ mbps, human_readable: `${mbps.toFixed(2)} MiB/s` });
  const live = (down, up, remaining) => ({
    snapshot: {
      downloaded_and_checked_bytes: 0, downloaded_and_checked_pieces: 0, fetched_bytes: 0,
      peer_stats: { connecting: 0, dead: 0, live: 0, not_needed: 0, queued: 0, seen: 0, steals: 0 },
      total_piece_download_ms: 0, uploaded_bytes: 0,
    },
    average_piece_download_time: null,
    download_speed: speed(down),
    upload_speed: speed(up),
    time_remaining: remaining ? { duration: { secs: 0, nanos: 0 }, human_readable: remaining } : null,
  });
  const item = (id, name, state, finished, done, total, uploaded, liveStats) => ({
    display_status: "downloading", id, info_hash: String(id).repeat(40).slice(0, 40), name,
    output_folder: "/home/you/Downloads",
    stats: { error: null, file_progress: [], finished, live: liveStats, progress_bytes: done, state,
      total_bytes: total, uploaded_bytes: uploaded },
  });
  const library = window.__QB_FIXTURE__ ?? null;
  const pad = (n) => String(n).padStart(5, "0");
  // Generated torrent `i` of a library: a mix of downloading, seeding, paused and
  // finished ones, so that every segment has rows and a search finds a subset.
  const generated = (i) => {
    const kinds = ["1080p film", "album", "dataset", "lecture series", "distribution image"];
    const name = `Library ${pad(i)} ${kinds[i % kinds.length]}`;
    const total = (1 + (i % 7)) * gib;
    switch (i % 10) {
      case 0: case 1: case 2: case 3:
        return item(i, name, "live", false, total * ((i % 97) / 100), total, 0, live(1 + (i % 5), 0.1, `${i % 60}m 5s`));
      case 4: case 5: case 6:
        return item(i, name, "live", true, total, total, total / 2, live(0, 0.2 + (i % 3), null));
      case 7: case 8:
        return item(i, name, "paused", false, total / 3, total, 0, null);
      default:
        return item(i, name, "paused", true, total, total, total / 4, null);
    }
  };
  const torrents = library
    ? Array.from({ length: library.torrents ?? 0 }, (_, index) => generated(index + 1))
    : [
        item(1, "Open Film Collection 1080p", "live", false, 2.7 * gib, 6.4 * gib, 0.2 * gib, live(4.82, 0.31, "14m 8s")),
        item(2, "Field Recordings, Vol. 2", "live", true, 0.9 * gib, 0.9 * gib, 1.4 * gib, live(0, 0.74, null)),
        item(3, "linux-distribution-13.2-amd64.iso", "paused", false, 0.4 * gib, 3.1 * gib, 0, null),
        item(4, "Archive of lecture notes", "paused", true, 0.2 * gib, 0.2 * gib, 0.05 * gib, null),
        item(5, "Broken upload", "error", false, 0.1 * gib, 1.2 * gib, 0, null),
        item(6, null, "initializing", false, 0, 0, 0, null),
      ];
  const file = (name, length, included = true) => ({
    attributes: { executable: false, hidden: false, padding: false, symlink: false },
    components: name.split("/"), included, length, name,
  });
  // `detailFiles: K` in the library's settings: the details of torrent 1 list K files,
  // in every ten nine tracks and a text file, and one track in a hundred left out.
  const manyFiles = (base, count) =>
    Array.from({ length: count }, (_, i) => {
      const folder = `${base.name}/Disc ${pad(Math.floor(i / 100))}`;
      return i % 10 === 0
        ? file(`${folder}/Notes ${pad(i)}.txt`, 1200 + i)
        : file(`${folder}/Track ${pad(i)}.flac`, 3e7 + i * 1000, i % 100 !== 55);
    });
  const filesOf = (base) => {
    if (library?.detailFiles && base.id === 1) return manyFiles(base, library.detailFiles);
    if (library) {
      const films = base.id % 3 === 0 ? [file(`${base.name}/feature.mkv`, base.stats.total_bytes * 0.9)] : [];
      return [...films, file(`${base.name}/notes.txt`, 2100)];
    }
    return base.id === 1
      ? [file("Open Film Collection/Feature.mkv", 4.1 * gib), file("Open Film Collection/Feature.en.srt", 80000),
         file("Open Film Collection/Extras/Interview.mp4", 1.9 * gib), file("Open Film Collection/README.txt", 2100, false)]
      : [file(`${base.name ?? "unknown"}.flac`, base.stats.total_bytes)];
  };
  const byId = new Map(torrents.map((t) => [t.id, t]));
  const details = (id) => {
    const base = byId.get(id);
    if (!base) throw "Could not read torrent details: no such torrent";
    return {
      files: filesOf(base),
      id, info_hash: base.info_hash, name: base.name, output_folder: base.output_folder,
      peer_summary: { connected: 12, connecting: 3, known: 48, queued: 5 },
      peers: [], stats: base.stats,
      trackers: ["udp://tracker.example.org:1337/announce", "https://tracker.example.org/announce"],
    };
  };
  const inspectedFiles = library?.files
    ? Array.from({ length: library.files }, (_, i) =>
        file(`Large Collection/Disc ${pad(Math.floor(i / 100))}/Track ${pad(i)}.flac`, 1e6 + i * 1000))
    : [
        file("Community Radio Archive/Episode 01 - Morning Show.mp3", 84e6),
        file("Community Radio Archive/Episode 02 - Night Shift.mp3", 91e6),
        file("Community Radio Archive/Episode 03 - Live Session.flac", 412e6),
        file("Community Radio Archive/cover.jpg", 2.4e6),
        file("Community Radio Archive/notes.txt", 3100),
      ];
  const control = { calls: [], listAnsweredAt: [], inspectAnsweredAt: [], handlers: new Map() };
  // Sets a torrent's state as the engine would after a pause or a resume.
  const setState = (id, state) => {
    const found = byId.get(id);
    if (!found) throw "Could not find torrent";
    found.stats = { ...found.stats, state, live: state === "live" ? live(1, 0.1, "1m 0s") : null };
    return null;
  };
  // The window's full-screen state, as the shell would keep it.
  let fullScreen = false;
  const appearance = new URLSearchParams(location.search).get("appearance") ?? "light";
  const answers = {
    list_torrents: () => {
      // A fresh copy, as the shell's parsed answer would be.
      const answer = JSON.parse(JSON.stringify({ torrents }));
      control.listAnsweredAt.push(performance.now());
      return answer;
    },
    torrent_details: (args) => details(args.id),
    get_settings: () => ({
      downloadLocation: "/home/you/Downloads", askWhereToSave: true, launchAtLogin: false,
      continueInBackground: true, completionNotifications: true, defaultClientPromptDismissed: false,
      confirmRemove: true, confirmDeleteFiles: true, downloadLimitKbps: 0, uploadLimitKbps: 0,
      listeningPort: 4240, incomingConnections: true, appearance,
    }),
    get_default_client_status: () => ({ supported: false, isDefault: false, currentHandler: null }),
    take_pending_open_sources: () => [],
    inspect_torrent: () => {
      control.inspectAnsweredAt.push(performance.now());
      return {
        id: null,
        output_folder: "/home/you/Downloads",
        seen_peers: null,
        details: {
          info_hash: "ab".repeat(20),
          name: library?.files ? "Large Collection" : "Community Radio Archive",
          output_folder: "/home/you/Downloads",
          files: inspectedFiles,
        },
      };
    },
    add_torrent: () => null,
    pause_torrent: (args) => setState(args.id, "paused"),
    resume_torrent: (args) => setState(args.id, "live"),
    remove_torrent: (args) => {
      const index = torrents.findIndex((t) => t.id === args.id);
      if (index < 0) throw "Could not find torrent";
      torrents.splice(index, 1);
      byId.delete(args.id);
      return null;
    },
    // The page's own server answers 404, so the player shows its error note.
    media_stream_url: (args) => `${location.origin}/media/fixture/${args.id}/${args.fileId}`,
    // The file dialogs answer at once: a folder for a folder picker, else a .torrent
    // file; a save dialog takes the name it is offered.
    "plugin:dialog|open": ({ options }) =>
      options?.directory ? "/home/you/Videos/Open Film Collection" : "/home/you/Downloads/community-radio.torrent",
    "plugin:dialog|save": ({ options }) => options?.defaultPath ?? null,
    create_torrent_file: ({ request }) => ({
      outputPath: request.outputPath, infoHash: "cd".repeat(20), fileCount: 3, totalBytes: 6.1 * gib,
      pieceLength: 2 * 1024 * 1024, trackerCount: request.trackers.length,
    }),
    "plugin:window|is_fullscreen": () => fullScreen,
    "plugin:window|set_fullscreen": (args) => {
      fullScreen = args.value === true;
      return null;
    },
    "plugin:event|listen": () => 1,
  };
  // In library mode each answer comes in a task of its own, at once, as the shell's
  // replies do, so that a page that redraws per answer shows its cost; otherwise
  // answers resolve in the caller's task.
  const replies = [];
  let nextReply = 0;
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    const work = replies[nextReply];
    replies[nextReply] = undefined;
    nextReply += 1;
    if (nextReply === replies.length) {
      replies.length = 0;
      nextReply = 0;
    }
    work();
  };
  const reply = (work) => {
    if (!library) return Promise.resolve().then(work);
    return new Promise((resolve, reject) => {
      replies.push(() => {
        try {
          resolve(work());
        } catch (error) {
          reject(error);
        }
      });
      channel.port2.postMessage(0);
    });
  };
  window.__QUILLBROOK_IPC__ = {
    invoke(cmd, args) {
      control.calls.push({ cmd, args });
      const answer = answers[cmd];
      if (!answer) return Promise.reject(`Command ${cmd} not found`);
      return reply(() => answer(args ?? {}));
    },
    listen(event, handler) {
      const set = control.handlers.get(event) ?? new Set();
      control.handlers.set(event, set);
      set.add(handler);
      return Promise.resolve(() => {
        set.delete(handler);
        return Promise.resolve();
      });
    },
  };
  window.__QB_FIXTURE_SHELL__ = {
    ...control,
    torrents,
    answers,
    item,
    file,
    live,
    details,
    emit(event, payload) {
      for (const handler of control.handlers.get(event) ?? []) handler({ event, id: 1, payload });
    },
    argsOf: (cmd) => control.calls.filter((call) => call.cmd === cmd).map((call) => call.args),
  };
})();
