import { useState } from "preact/hooks";
import { CircleCheck, File, Folder, FolderOpen, Hash, RadioTower, Sparkles } from "lucide-preact";
import type { CreateTorrentResult } from "../bridge/contract";
import { createTorrentFile } from "../bridge/commands";
import { errorText } from "../bridge/ipc";
import { openDialog, revealItemInDir, saveDialog } from "../bridge/shell";
import { ErrorBanner } from "../widgets/error-banner";
import { torrentFileFilter } from "../widgets/file-filters";
import { FolderPath } from "../widgets/folder-path";
import { Modal } from "../widgets/modal";
import { Spinner } from "../widgets/spinner";
import { formatBytes } from "../lib/format";
import { parseTrackerList, pathName, plural, popularTrackers } from "../lib/trackers";

type SourceKind = "file" | "folder";

interface CreateTorrentDialogProps {
  onClose: () => void;
  onCreated: (message: string) => void;
}

function SectionHeading({ badge, title, text }: { badge: string; title: string; text: string }) {
  return (
    <div class="create-section-heading">
      <span class="badge">{badge}</span>
      <span>
        <strong>{title}</strong>
        <small>{text}</small>
      </span>
    </div>
  );
}

/** The created file: its name, size, counts and info hash, and a way to it in the file manager. */
function CreatedSummary({ result }: { result: CreateTorrentResult }) {
  return (
    <div class="modal-body create-success">
      <span class="create-success-mark">
        <CircleCheck size={26} />
      </span>
      <strong>{pathName(result.outputPath) ?? result.outputPath}</strong>
      <p>
        {formatBytes(result.totalBytes)} · {plural(result.fileCount, "file")} ·{" "}
        {plural(result.trackerCount, "tracker")}
      </p>
      <div class="create-hash">
        <Hash size={13} />
        <code>{result.infoHash}</code>
      </div>
      <button
        type="button"
        class="button full"
        onClick={() => revealItemInDir(result.outputPath).catch(() => undefined)}
      >
        <FolderOpen size={14} />
        Show in Folder
      </button>
    </div>
  );
}

interface ContentSectionProps {
  sourcePath: string;
  sourceKind: SourceKind;
  onPick: (kind: SourceKind) => void;
}

/** The file or folder the torrent is made of, or the two ways to choose one. */
function ContentSection({ sourcePath, sourceKind, onPick }: ContentSectionProps) {
  const SourceIcon = sourceKind === "folder" ? Folder : File;
  return (
    <section class="create-section">
      <SectionHeading badge="01" title="Choose content" text="The original files stay exactly where they are." />
      {sourcePath ? (
        <button type="button" class="create-source-selected" onClick={() => onPick(sourceKind)}>
          <SourceIcon size={18} />
          <span>
            <strong>{pathName(sourcePath) ?? sourcePath}</strong>
            <FolderPath path={sourcePath} as="code" />
          </span>
          <em>Change</em>
        </button>
      ) : (
        <div class="create-source-options">
          <button type="button" onClick={() => onPick("file")}>
            <File size={20} />
            <strong>Choose a file</strong>
            <small>Create a single-file torrent</small>
          </button>
          <button type="button" onClick={() => onPick("folder")}>
            <Folder size={20} />
            <strong>Choose a folder</strong>
            <small>Include every file inside</small>
          </button>
        </div>
      )}
    </section>
  );
}

interface TrackerSectionProps {
  trackerText: string;
  onTrackerText: (text: string) => void;
  trackerCount: number;
}

/** The trackers, one URL a line, with the popular ones a press away. */
function TrackerSection({ trackerText, onTrackerText, trackerCount }: TrackerSectionProps) {
  return (
    <section class="create-section">
      <div class="create-section-row">
        <SectionHeading
          badge="02"
          title="Add trackers"
          text="One URL per line. Trackers are optional when DHT is available."
        />
        <div class="tracker-actions">
          <button type="button" class="button compact" onClick={() => onTrackerText(popularTrackers.join("\n"))}>
            <Sparkles size={13} />
            Fill popular
          </button>
          {trackerText !== "" && (
            <button type="button" class="button quiet compact" onClick={() => onTrackerText("")}>
              Clear
            </button>
          )}
        </div>
      </div>
      <div class="tracker-editor">
        <RadioTower size={14} />
        <textarea
          spellcheck={false}
          aria-label="Tracker URLs"
          placeholder={"udp://tracker.example.org:1337/announce\nhttps://tracker.example.org/announce"}
          value={trackerText}
          onInput={(event) => onTrackerText(event.currentTarget.value)}
        />
      </div>
      <div class="tracker-count">
        <span>{plural(trackerCount, "tracker")}</span>
        <span>Public preset sourced from the actively maintained trackers list.</span>
      </div>
    </section>
  );
}

export function CreateTorrentDialog({ onClose, onCreated }: CreateTorrentDialogProps) {
  const [sourcePath, setSourcePath] = useState("");
  const [sourceKind, setSourceKind] = useState<SourceKind>("file");
  const [trackerText, setTrackerText] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [result, setResult] = useState<CreateTorrentResult | null>(null);
  const trackers = parseTrackerList(trackerText);

  const pick = async (kind: SourceKind) => {
    try {
      const path = await openDialog({ directory: kind === "folder", multiple: false });
      if (typeof path !== "string") return;
      setSourcePath(path);
      setSourceKind(kind);
      setError("");
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const create = async () => {
    if (!sourcePath) return;
    const name = pathName(sourcePath) ?? "download";
    let outputPath: string | null;
    try {
      outputPath = await saveDialog({ defaultPath: `${sourcePath}.torrent`, filters: [torrentFileFilter] });
    } catch (failure) {
      setError(errorText(failure));
      return;
    }
    if (outputPath === null) return;
    setBusy(true);
    setError("");
    try {
      setResult(await createTorrentFile({ sourcePath, outputPath, trackers }));
      onCreated(`Created ${name}.torrent`);
    } catch (failure) {
      setError(errorText(failure));
    }
    setBusy(false);
  };

  if (result) {
    return (
      <Modal title="Torrent created" subtitle="The metainfo file is ready to share." onClose={onClose}>
        <CreatedSummary result={result} />
        <footer class="modal-footer">
          <button type="button" class="button primary" onClick={onClose}>
            Done
          </button>
        </footer>
      </Modal>
    );
  }

  return (
    <Modal
      title="Create a torrent"
      subtitle="Package a file or folder into shareable BitTorrent metadata."
      onClose={onClose}
      wide
    >
      <div class="modal-body create-torrent-body">
        <ContentSection sourcePath={sourcePath} sourceKind={sourceKind} onPick={pick} />
        <TrackerSection trackerText={trackerText} onTrackerText={setTrackerText} trackerCount={trackers.length} />
        <ErrorBanner text={error} />
      </div>
      <footer class="modal-footer">
        <button type="button" class="button quiet" onClick={onClose}>
          Cancel
        </button>
        <button type="button" class="button primary" disabled={!sourcePath || busy} onClick={create}>
          {busy && <Spinner />}
          {busy ? "Hashing content…" : "Create torrent"}
        </button>
      </footer>
    </Modal>
  );
}
