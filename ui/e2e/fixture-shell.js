// A stand-in for the shell's page-side bridge, injected before the page loads, so
// that screenshots can show a filled list and the detail panel without the native
// half. The checks that need no torrents run without it. Its data, its answers and its
// builders are left on `window.__qbFixture`, for a check to change what it answers.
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
  const torrents = [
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
  const details = (id) => {
    const base = torrents.find((t) => t.id === id);
    return {
      files: id === 1
        ? [file("Open Film Collection/Feature.mkv", 4.1 * gib), file("Open Film Collection/Feature.en.srt", 80000),
           file("Open Film Collection/Extras/Interview.mp4", 1.9 * gib), file("Open Film Collection/README.txt", 2100, false)]
        : [file(`${base.name ?? "unknown"}.flac`, base.stats.total_bytes)],
      id, info_hash: base.info_hash, name: base.name, output_folder: base.output_folder,
      peer_summary: { connected: 12, connecting: 3, known: 48, queued: 5 },
      peers: [], stats: base.stats,
      trackers: ["udp://tracker.example.org:1337/announce", "https://tracker.example.org/announce"],
    };
  };
  // The window's full-screen state, as the shell would keep it.
  let fullScreen = false;
  const appearance = new URLSearchParams(location.search).get("appearance") ?? "light";
  const answers = {
    list_torrents: () => ({ torrents }),
    torrent_details: (args) => details(args.id),
    get_settings: () => ({
      downloadLocation: "/home/you/Downloads", askWhereToSave: true, launchAtLogin: false,
      continueInBackground: true, completionNotifications: true, defaultClientPromptDismissed: false,
      confirmRemove: true, confirmDeleteFiles: true, downloadLimitKbps: 0, uploadLimitKbps: 0,
      listeningPort: 4240, incomingConnections: true, appearance,
    }),
    get_default_client_status: () => ({ supported: false, isDefault: false, currentHandler: null }),
    take_pending_open_sources: () => [],
    inspect_torrent: () => ({
      id: null,
      output_folder: "/home/you/Downloads",
      seen_peers: null,
      details: {
        info_hash: "ab".repeat(20), name: "Community Radio Archive", output_folder: "/home/you/Downloads",
        files: [
          file("Community Radio Archive/Episode 01 - Morning Show.mp3", 84e6),
          file("Community Radio Archive/Episode 02 - Night Shift.mp3", 91e6),
          file("Community Radio Archive/Episode 03 - Live Session.flac", 412e6),
          file("Community Radio Archive/cover.jpg", 2.4e6),
          file("Community Radio Archive/notes.txt", 3100),
        ],
      },
    }),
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
  window.__qbFixture = { torrents, answers, item, file, live, details };
  window.__QUILLBROOK_IPC__ = {
    invoke(cmd, args) {
      const answer = answers[cmd];
      return answer ? Promise.resolve(answer(args ?? {})) : Promise.reject(`Command ${cmd} not found`);
    },
    listen() {
      return Promise.resolve(() => Promise.resolve());
    },
  };
})();
