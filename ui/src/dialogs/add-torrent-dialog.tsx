import { useEffect, useRef, useState } from "preact/hooks";
import { Check, ChevronLeft, File, Folder, Link, LoaderCircle } from "lucide-preact";
import type { AddTorrentResult, TorrentSource } from "../bridge/contract";
import { addTorrent, inspectTorrent } from "../bridge/commands";
import { errorText } from "../bridge/ipc";
import { openDialog } from "../bridge/shell";
import { FolderPath } from "../app/folder-path";
import { Modal } from "../app/modal";
import { formatBytes } from "../lib/format";

interface AddTorrentDialogProps {
  initialSource: TorrentSource | null;
  defaultDestination: string;
  onClose: () => void;
  onAdded: () => void;
}

export const torrentFileFilter = { name: "BitTorrent metainfo", extensions: ["torrent"] };

export function ErrorBanner({ text }: { text: string }) {
  return text ? <div class="error-banner">{text}</div> : null;
}

export function Spinner() {
  return <LoaderCircle size={14} class="spin" />;
}

export function AddTorrentDialog({ initialSource, defaultDestination, onClose, onAdded }: AddTorrentDialogProps) {
  const [source, setSource] = useState<TorrentSource | null>(initialSource);
  const [magnetText, setMagnetText] = useState(initialSource?.kind === "magnet" ? initialSource.value : "");
  const [destination, setDestination] = useState(defaultDestination);
  const [result, setResult] = useState<AddTorrentResult | null>(null);
  const [selection, setSelection] = useState<number[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const magnetField = useRef<HTMLInputElement>(null);

  const inspect = async (next: TorrentSource) => {
    setSource(next);
    setBusy(true);
    setError("");
    try {
      const answer = await inspectTorrent(next, destination);
      setResult(answer);
      setSelection((answer.details.files ?? []).map((_, index) => index));
    } catch (failure) {
      setError(errorText(failure));
    }
    setBusy(false);
  };

  useEffect(() => {
    magnetField.current?.focus();
    if (initialSource) void inspect(initialSource);
  }, []);

  const chooseFile = async () => {
    const path = await openDialog({ multiple: false, filters: [torrentFileFilter] }).catch((failure: unknown) => {
      setError(errorText(failure));
      return null;
    });
    if (typeof path === "string") await inspect({ kind: "file", value: path });
  };

  const chooseDestination = async () => {
    const folder = await openDialog({ directory: true, multiple: false, defaultPath: destination }).catch(
      (failure: unknown) => {
        setError(errorText(failure));
        return null;
      },
    );
    if (typeof folder === "string") setDestination(folder);
  };

  const add = async () => {
    if (!source) return;
    setBusy(true);
    setError("");
    try {
      await addTorrent({ source, destination, fileIndices: selection });
    } catch (failure) {
      setError(errorText(failure));
      setBusy(false);
      return;
    }
    onAdded();
    onClose();
  };

  if (!result) {
    const inspectMagnet = () => inspect({ kind: "magnet", value: magnetText });
    return (
      <Modal title="Add a torrent" subtitle="Choose a magnet link or a .torrent file." onClose={onClose}>
        <div class="modal-body add-source">
          <label class="field-label" for="magnet">
            Magnet link
          </label>
          <div class="input-with-icon">
            <Link size={15} />
            <input
              id="magnet"
              ref={magnetField}
              placeholder="magnet:?xt=urn:btih:…"
              value={magnetText}
              onInput={(event) => setMagnetText(event.currentTarget.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter" && magnetText !== "") void inspectMagnet();
              }}
            />
          </div>
          <button
            type="button"
            class="button primary full"
            disabled={magnetText.trim() === "" || busy}
            onClick={inspectMagnet}
          >
            {busy && <Spinner />}
            Continue
          </button>
          <div class="or">
            <span>or</span>
          </div>
          <button type="button" class="file-choice" onClick={chooseFile}>
            <File size={18} />
            <span>
              <strong>Open a torrent file</strong>
              <small>Choose a .torrent file from your computer</small>
            </span>
          </button>
          <ErrorBanner text={error} />
        </div>
      </Modal>
    );
  }

  const files = result.details.files ?? [];
  const selectedBytes = selection.reduce((sum, index) => sum + (files[index]?.length ?? 0), 0);
  const allSelected = files.length > 0 && files.every((_, index) => selection.includes(index));
  const toggle = (index: number, on: boolean) =>
    setSelection((current) =>
      on ? (current.includes(index) ? current : [...current, index]) : current.filter((i) => i !== index),
    );

  return (
    <Modal title="Ready to download" subtitle="Review the essentials before starting." onClose={onClose} wide>
      <div class="modal-body review-body">
        <div class="review-title">
          <span class="file-symbol">
            <File size={18} />
          </span>
          <div>
            <strong>{result.details.name || "Untitled torrent"}</strong>
            <small>
              {formatBytes(selectedBytes)} · {selection.length} of {files.length} files
            </small>
          </div>
        </div>
        <button type="button" class="destination" onClick={chooseDestination}>
          <Folder size={16} />
          <span>
            <small>Download to</small>
            <FolderPath path={destination} as="strong" />
          </span>
          <em>Change</em>
        </button>
        <div class="file-list-head">
          <strong>Included files</strong>
          <button
            type="button"
            class="link-button"
            onClick={() => setSelection(allSelected ? [] : files.map((_, index) => index))}
          >
            {allSelected ? "Deselect all" : "Select all"}
          </button>
        </div>
        <div class="file-list">
          {files.map((file, index) => (
            <label key={`${file.name}:${index}`} class="file-row">
              <input
                type="checkbox"
                class="visually-hidden"
                checked={selection.includes(index)}
                onChange={(event) => toggle(index, event.currentTarget.checked)}
              />
              <span class="check">
                <Check size={11} />
              </span>
              <span class="file-name" title={file.name}>
                {file.name}
              </span>
              <span class="file-size">{formatBytes(file.length)}</span>
            </label>
          ))}
        </div>
        <ErrorBanner text={error} />
      </div>
      <footer class="modal-footer">
        <button
          type="button"
          class="button quiet"
          onClick={() => {
            setResult(null);
            setSource(null);
          }}
        >
          <ChevronLeft size={14} />
          Back
        </button>
        <button type="button" class="button primary" disabled={selection.length === 0 || busy} onClick={add}>
          {busy && <Spinner />}
          Start download
        </button>
      </footer>
    </Modal>
  );
}
