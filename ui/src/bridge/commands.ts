// Typed bindings of the native half's 14 commands. They add nothing: name the
// arguments, send them, hand back the answer or the failure.
import type {
  AddRequest,
  AddTorrentResult,
  CreateTorrentRequest,
  CreateTorrentResult,
  DefaultClientStatus,
  Settings,
  TorrentDetails,
  TorrentId,
  TorrentItem,
  TorrentSource,
} from "./contract";
import { invoke } from "./ipc";

export async function listTorrents(): Promise<TorrentItem[]> {
  const snapshot = await invoke("list_torrents");
  return snapshot.torrents;
}

export function inspectTorrent(source: TorrentSource, destination: string): Promise<AddTorrentResult> {
  return invoke("inspect_torrent", { source, destination });
}

export async function addTorrent(request: AddRequest): Promise<void> {
  await invoke("add_torrent", { request });
}

export async function pauseTorrent(id: TorrentId): Promise<void> {
  await invoke("pause_torrent", { id });
}

export async function resumeTorrent(id: TorrentId): Promise<void> {
  await invoke("resume_torrent", { id });
}

export async function removeTorrent(id: TorrentId, deleteFiles: boolean): Promise<void> {
  await invoke("remove_torrent", { id, deleteFiles });
}

export function getTorrentDetails(id: TorrentId): Promise<TorrentDetails> {
  return invoke("torrent_details", { id });
}

export function mediaStreamUrl(id: TorrentId, fileId: number): Promise<string> {
  return invoke("media_stream_url", { id, fileId });
}

export function createTorrentFile(request: CreateTorrentRequest): Promise<CreateTorrentResult> {
  return invoke("create_torrent_file", { request });
}

export function getSettings(): Promise<Settings> {
  return invoke("get_settings");
}

export async function saveSettings(settings: Settings): Promise<void> {
  await invoke("save_settings", { settings });
}

export function getDefaultClientStatus(): Promise<DefaultClientStatus> {
  return invoke("get_default_client_status");
}

export function makeDefaultTorrentClient(): Promise<DefaultClientStatus> {
  return invoke("make_default_torrent_client");
}

export function takePendingOpenSources(): Promise<string[]> {
  return invoke("take_pending_open_sources");
}
