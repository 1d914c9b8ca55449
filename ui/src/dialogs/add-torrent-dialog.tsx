import { memo } from "preact/compat";
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { Check, ChevronLeft, File, Folder, Link } from "lucide-preact";
import type { AddTorrentResult, TorrentFileEntry, TorrentSource } from "../bridge/contract";
import { addTorrent, inspectTorrent } from "../bridge/commands";
import { errorText } from "../bridge/ipc";
import { openDialog } from "../bridge/shell";
import { ErrorBanner } from "../widgets/error-banner";
import { torrentFileFilter } from "../widgets/file-filters";
import { FolderPath } from "../widgets/folder-path";
import { Modal } from "../widgets/modal";
import { Spinner } from "../widgets/spinner";
import { WindowedList } from "../widgets/windowed-list";
import { formatBytes } from "../lib/format";

interface AddTorrentDialogProps {
  initialSource: TorrentSource | null;
  defaultDestination: string;
  onClose: () => void;
  onAdded: () => void;
}

/** The chosen file positions; a set keeps them in the order they were added. */
type Selection = ReadonlySet<number>;

const everyFile = (files: TorrentFileEntry[]): Selection => new Set(files.map((_, index) => index));

/** The height of a line of the file list as the style sheet draws it. */
const fileRowHeight = 34;

const fileKey = (file: TorrentFileEntry, index: number) => `${file.name}:${index}`;

interface FileRowProps {
  file: TorrentFileEntry;
  index: number;
  checked: boolean;
  onToggle: (index: number, on: boolean) => void;
}

/** One line of the file list; drawn again only when its own tick changes. */
const FileRow = memo(function FileRow({ file, index, checked, onToggle }: FileRowProps) {
  return (
    <label class="file-row">
      <input
        type="checkbox"
        class="visually-hidden"
        checked={checked}
        onChange={(event) => onToggle(index, event.currentTarget.checked)}
      />
      <span class="check">
        <Check size={11} />
      </span>
      <span class="file-name" title={file.name}>
        {file.name}
      </span>
      <span class="file-size">{formatBytes(file.length)}</span>
    </label>
  );
});

export function AddTorrentDialog({ initialSource, defaultDestination, onClose, onAdded }: AddTorrentDialogProps) {
  const [source, setSource] = useState<TorrentSource | null>(initialSource);
  const [magnetText, setMagnetText] = useState(initialSource?.kind === "magnet" ? initialSource.value : "");
  const [destination, setDestination] = useState(defaultDestination);
  const [result, setResult] = useState<AddTorrentResult | null>(null);
  const [selection, setSelection] = useState<Selection>(new Set());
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
      setSelection(everyFile(answer.details.files ?? []));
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
      await addTorrent({ source, destination, fileIndices: [...selection] });
    } catch (failure) {
      setError(errorText(failure));
      setBusy(false);
      return;
    }
    onAdded();
    onClose();
  };

  const files = result?.details.files ?? [];
  const selectedBytes = useMemo(() => {
    let sum = 0;
    for (const index of selection) sum += files[index]?.length ?? 0;
    return sum;
  }, [selection, files]);
  const toggle = useCallback(
    (index: number, on: boolean) =>
      setSelection((current) => {
        if (current.has(index) === on) return current;
        const next = new Set(current);
        if (on) next.add(index);
        else next.delete(index);
        return next;
      }),
    [],
  );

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

  // The selection holds positions of this result's files only.
  const allSelected = files.length > 0 && selection.size === files.length;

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
              {formatBytes(selectedBytes)} · {selection.size} of {files.length} files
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
            onClick={() => setSelection(allSelected ? new Set() : everyFile(files))}
          >
            {allSelected ? "Deselect all" : "Select all"}
          </button>
        </div>
        <WindowedList
          class="file-list"
          role="list"
          slotRole="listitem"
          items={files}
          keyOf={fileKey}
          rowHeight={fileRowHeight}
          renderRow={(file, index) => (
            <FileRow file={file} index={index} checked={selection.has(index)} onToggle={toggle} />
          )}
        />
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
        <button type="button" class="button primary" disabled={selection.size === 0 || busy} onClick={add}>
          {busy && <Spinner />}
          Start download
        </button>
      </footer>
    </Modal>
  );
}
