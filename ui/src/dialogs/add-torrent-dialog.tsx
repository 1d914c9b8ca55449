import type { RefObject } from "preact";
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

interface SourceChoiceProps {
  magnetText: string;
  onMagnetText: (text: string) => void;
  fieldRef: RefObject<HTMLInputElement>;
  busy: boolean;
  error: string;
  onInspectMagnet: () => void;
  onChooseFile: () => void;
}

/** The first step: a magnet link typed or pasted, or a metainfo file chosen. */
function SourceChoice(props: SourceChoiceProps) {
  const { magnetText, onMagnetText, fieldRef, busy, error, onInspectMagnet, onChooseFile } = props;
  return (
    <div class="modal-body add-source">
      <label class="field-label" for="magnet">
        Magnet link
      </label>
      <div class="input-with-icon">
        <Link size={15} />
        <input
          id="magnet"
          ref={fieldRef}
          placeholder="magnet:?xt=urn:btih:…"
          value={magnetText}
          onInput={(event) => onMagnetText(event.currentTarget.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter" && magnetText !== "") onInspectMagnet();
          }}
        />
      </div>
      <button
        type="button"
        class="button primary full"
        disabled={magnetText.trim() === "" || busy}
        onClick={onInspectMagnet}
      >
        {busy && <Spinner />}
        Continue
      </button>
      <div class="or">
        <span>or</span>
      </div>
      <button type="button" class="file-choice" onClick={onChooseFile}>
        <File size={18} />
        <span>
          <strong>Open a torrent file</strong>
          <small>Choose a .torrent file from your computer</small>
        </span>
      </button>
      <ErrorBanner text={error} />
    </div>
  );
}

interface FileReviewProps {
  name: string;
  files: TorrentFileEntry[];
  selection: Selection;
  onSelection: (selection: Selection) => void;
  onToggle: (index: number, on: boolean) => void;
  destination: string;
  onChooseDestination: () => void;
  busy: boolean;
  error: string;
  onBack: () => void;
  onAdd: () => void;
}

/** The second step: the torrent's files to choose from, where they go, and the start. */
function FileReview(props: FileReviewProps) {
  const { files, selection, onSelection, destination, busy, error } = props;
  const selectedBytes = useMemo(() => {
    let sum = 0;
    for (const index of selection) sum += files[index]?.length ?? 0;
    return sum;
  }, [selection, files]);
  // The selection holds positions of this result's files only.
  const allSelected = files.length > 0 && selection.size === files.length;
  return (
    <>
      <div class="modal-body review-body">
        <div class="review-title">
          <span class="file-symbol">
            <File size={18} />
          </span>
          <div>
            <strong>{props.name}</strong>
            <small>
              {formatBytes(selectedBytes)} · {selection.size} of {files.length} files
            </small>
          </div>
        </div>
        <button type="button" class="destination" onClick={props.onChooseDestination}>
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
            onClick={() => onSelection(allSelected ? new Set() : everyFile(files))}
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
            <FileRow file={file} index={index} checked={selection.has(index)} onToggle={props.onToggle} />
          )}
        />
        <ErrorBanner text={error} />
      </div>
      <footer class="modal-footer">
        <button type="button" class="button quiet" onClick={props.onBack}>
          <ChevronLeft size={14} />
          Back
        </button>
        <button type="button" class="button primary" disabled={selection.size === 0 || busy} onClick={props.onAdd}>
          {busy && <Spinner />}
          Start download
        </button>
      </footer>
    </>
  );
}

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
    return (
      <Modal title="Add a torrent" subtitle="Choose a magnet link or a .torrent file." onClose={onClose}>
        <SourceChoice
          magnetText={magnetText}
          onMagnetText={setMagnetText}
          fieldRef={magnetField}
          busy={busy}
          error={error}
          onInspectMagnet={() => void inspect({ kind: "magnet", value: magnetText })}
          onChooseFile={chooseFile}
        />
      </Modal>
    );
  }

  return (
    <Modal title="Ready to download" subtitle="Review the essentials before starting." onClose={onClose} wide>
      <FileReview
        name={result.details.name || "Untitled torrent"}
        files={files}
        selection={selection}
        onSelection={setSelection}
        onToggle={toggle}
        destination={destination}
        onChooseDestination={chooseDestination}
        busy={busy}
        error={error}
        onBack={() => {
          setResult(null);
          setSource(null);
        }}
        onAdd={add}
      />
    </Modal>
  );
}
