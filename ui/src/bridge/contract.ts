// The one contract between the page and the native half: every command with its
// arguments and answer, every event with its payload, and the records they carry.
// The torrent records come from the engine and keep its snake_case keys; the
// program's own records use camelCase.

export type TorrentId = number;

export type TorrentSourceKind = "magnet" | "file";

export interface TorrentSource {
  kind: TorrentSourceKind;
  value: string;
}

export interface AddRequest {
  source: TorrentSource;
  destination: string;
  fileIndices: number[];
}

export interface CreateTorrentRequest {
  sourcePath: string;
  outputPath: string;
  trackers: string[];
}

export interface CreateTorrentResult {
  outputPath: string;
  infoHash: string;
  fileCount: number;
  totalBytes: number;
  pieceLength: number;
  trackerCount: number;
}

export interface DefaultClientStatus {
  supported: boolean;
  isDefault: boolean;
  currentHandler: string | null;
}

export type Appearance = "system" | "light" | "dark";

export interface Settings {
  downloadLocation: string;
  askWhereToSave: boolean;
  launchAtLogin: boolean;
  continueInBackground: boolean;
  completionNotifications: boolean;
  defaultClientPromptDismissed: boolean;
  confirmRemove: boolean;
  confirmDeleteFiles: boolean;
  downloadLimitKbps: number;
  uploadLimitKbps: number;
  listeningPort: number;
  incomingConnections: boolean;
  appearance: Appearance;
}

export type TransferState = "initializing" | "live" | "paused" | "error";

export type DisplayStatus = "completed" | "preparing" | "paused" | "downloading" | "error";

export interface DurationValue {
  secs: number;
  nanos: number;
}

export interface DurationWithText {
  duration: DurationValue;
  human_readable: string;
}

export interface TransferSpeed {
  mbps: number | null;
  human_readable: string;
}

export interface PeerStateCounts {
  queued: number;
  connecting: number;
  live: number;
  seen: number;
  dead: number;
  not_needed: number;
  steals: number;
}

export interface TransferCounters {
  downloaded_and_checked_bytes: number;
  fetched_bytes: number;
  uploaded_bytes: number;
  downloaded_and_checked_pieces: number;
  total_piece_download_ms: number;
  peer_stats: PeerStateCounts;
}

export interface LiveTransferStats {
  snapshot: TransferCounters;
  average_piece_download_time: DurationValue | null;
  download_speed: TransferSpeed;
  upload_speed: TransferSpeed;
  time_remaining: DurationWithText | null;
}

export interface TransferStats {
  state: TransferState;
  file_progress: number[];
  error: string | null;
  progress_bytes: number;
  uploaded_bytes: number;
  total_bytes: number;
  finished: boolean;
  live: LiveTransferStats | null;
}

export interface TorrentFileAttributes {
  symlink: boolean;
  hidden: boolean;
  padding: boolean;
  executable: boolean;
}

export interface TorrentFileEntry {
  name: string;
  components: string[];
  length: number;
  included: boolean;
  attributes: TorrentFileAttributes;
}

export interface TorrentRecord {
  id?: TorrentId;
  info_hash: string;
  name: string | null;
  output_folder: string;
  files?: TorrentFileEntry[];
  stats?: TransferStats;
}

export interface TorrentItem {
  display_status: DisplayStatus;
  id: TorrentId;
  info_hash: string;
  name: string | null;
  output_folder: string;
  stats: TransferStats;
}

export interface TorrentSnapshot {
  torrents: TorrentItem[];
}

export interface PeerSummary {
  connected: number;
  connecting: number;
  queued: number;
  known: number;
}

export interface PeerActivityCounters {
  incoming_connections: number;
  fetched_bytes: number;
  total_time_connecting_ms: number;
  connection_attempts: number;
  connections: number;
  errors: number;
  fetched_chunks: number;
  downloaded_and_checked_pieces: number;
  total_piece_download_ms: number;
  times_stolen_from_me: number;
  times_i_stole: number;
}

export interface PeerEntry {
  counters: PeerActivityCounters;
  state: string;
}

export interface PeerTable {
  peers: Record<string, PeerEntry>;
}

export interface TorrentDetails {
  id: TorrentId;
  info_hash: string;
  name: string | null;
  output_folder: string;
  files: TorrentFileEntry[];
  stats: TransferStats;
  peer_summary: PeerSummary;
  peers: PeerTable | [];
  trackers: string[];
}

export interface AddTorrentResult {
  id: TorrentId | null;
  details: TorrentRecord;
  output_folder: string;
  seen_peers: string[] | null;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface DialogOptions {
  multiple?: boolean;
  directory?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface WindowArgs {
  label: string;
}

export interface DropPosition {
  x: number;
  y: number;
}

/** Every command the page sends, with its arguments (none when `undefined`) and answer. */
export interface CommandMap {
  list_torrents: { args: undefined; result: TorrentSnapshot };
  inspect_torrent: { args: { source: TorrentSource; destination: string }; result: AddTorrentResult };
  add_torrent: { args: { request: AddRequest }; result: AddTorrentResult };
  pause_torrent: { args: { id: TorrentId }; result: null };
  resume_torrent: { args: { id: TorrentId }; result: null };
  remove_torrent: { args: { id: TorrentId; deleteFiles: boolean }; result: null };
  torrent_details: { args: { id: TorrentId }; result: TorrentDetails };
  media_stream_url: { args: { id: TorrentId; fileId: number }; result: string };
  create_torrent_file: { args: { request: CreateTorrentRequest }; result: CreateTorrentResult };
  get_settings: { args: undefined; result: Settings };
  save_settings: { args: { settings: Settings }; result: null };
  get_default_client_status: { args: undefined; result: DefaultClientStatus };
  make_default_torrent_client: { args: undefined; result: DefaultClientStatus };
  take_pending_open_sources: { args: undefined; result: string[] };
  "plugin:dialog|open": { args: { options: Readonly<DialogOptions> }; result: string | string[] | null };
  "plugin:dialog|save": { args: { options: Readonly<DialogOptions> }; result: string | null };
  "plugin:opener|reveal_item_in_dir": { args: { paths: string[] }; result: null };
  "plugin:autostart|enable": { args: undefined; result: null };
  "plugin:autostart|disable": { args: undefined; result: null };
  "plugin:autostart|is_enabled": { args: undefined; result: boolean };
  "plugin:window|start_dragging": { args: WindowArgs; result: null };
  "plugin:window|toggle_maximize": { args: WindowArgs; result: null };
  "plugin:window|is_fullscreen": { args: WindowArgs; result: boolean };
  "plugin:window|set_fullscreen": { args: WindowArgs & { value: boolean }; result: null };
}

export type CommandName = keyof CommandMap;

/** Every event the page listens to, with its payload. */
export interface EventMap {
  "quillbrook://snapshot": TorrentSnapshot;
  "quillbrook://open-source-available": null;
  "quillbrook://engine-error": string;
  "window://resize": { width: number; height: number };
  "drag://enter": { paths: string[]; position: DropPosition };
  "drag://over": { position: DropPosition };
  "drag://drop": { paths: string[]; position: DropPosition };
  "drag://leave": null;
}

export type EventName = keyof EventMap;

export interface IpcEvent<T> {
  event: string;
  id: number;
  payload: T;
}

/** The object the shell injects before any page script runs. */
export interface QuillbrookIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen<T>(event: string, handler: (event: IpcEvent<T>) => void): Promise<() => Promise<void>>;
}

declare global {
  interface Window {
    __QUILLBROOK_IPC__?: QuillbrookIpc;
  }
}
