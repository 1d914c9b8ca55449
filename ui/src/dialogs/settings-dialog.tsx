import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { Folder } from "lucide-preact";
import type { Appearance, DefaultClientStatus, Settings } from "../bridge/contract";
import { makeDefaultTorrentClient, saveSettings } from "../bridge/commands";
import { errorText } from "../bridge/ipc";
import { disableAutostart, enableAutostart, openDialog } from "../bridge/shell";
import { FolderPath } from "../widgets/folder-path";
import { Modal } from "../widgets/modal";
import { TabStrip } from "../widgets/tab-strip";
import { DefaultClientRow, defaultClientMessages } from "./default-client";

const sections = ["General", "Downloads", "Bandwidth", "Network", "Appearance", "Advanced"] as const;
type Section = (typeof sections)[number];
const appearances: readonly Appearance[] = ["system", "light", "dark"];

type BooleanKey = {
  [K in keyof Settings]: Settings[K] extends boolean ? K : never;
}[keyof Settings];
type NumberKey = "downloadLimitKbps" | "uploadLimitKbps" | "listeningPort";
const numberKeys: readonly NumberKey[] = ["downloadLimitKbps", "uploadLimitKbps", "listeningPort"];

interface SettingsDialogProps {
  appSettings: Settings;
  defaultClientStatus: DefaultClientStatus | null;
  onDefaultClientStatus: (status: DefaultClientStatus) => void;
  makingDefault: boolean;
  onMakingDefault: (on: boolean) => void;
  onToast: (text: string) => void;
  onSettingsChanged: (settings: Settings) => void;
  onClose: () => void;
}

/**
 * A number box's content as stored: an emptied box is 0; the port never exceeds 65535.
 * A content the box cannot read as a number (`unreadable`) is stored as no number at
 * all, which the save refuses, rather than as some number the user never typed.
 */
export function numberFieldValue(key: NumberKey, text: string, unreadable = false): number {
  if (unreadable) return Number.NaN;
  const value = text === "" ? 0 : Number(text);
  return key === "listeningPort" ? Math.min(value, 65535) : value;
}

/** What a section of the dialog draws its rows with. */
interface SectionRows {
  draft: Settings;
  set: <K extends keyof Settings>(key: K, value: Settings[K]) => void;
  toggleRow: (key: BooleanKey, label: string, text?: string) => ComponentChildren;
  numberField: (key: NumberKey, label: string, text: string) => ComponentChildren;
  chooseFolder: () => void;
  defaultClientStatus: DefaultClientStatus | null;
  makingDefault: boolean;
  makeDefault: () => void;
}

/** The rows of each section. */
const sectionContent: Record<Section, (rows: SectionRows) => ComponentChildren> = {
  General: ({ defaultClientStatus, makingDefault, makeDefault, toggleRow }) => (
    <>
      {defaultClientStatus?.supported && (
        <DefaultClientRow status={defaultClientStatus} makingDefault={makingDefault} onMakeDefault={makeDefault} />
      )}
      {toggleRow("launchAtLogin", "Launch at login", "Open Quillbrook when you sign in.")}
      {toggleRow("continueInBackground", "Continue in background", "Keep downloading after the main window closes.")}
      {toggleRow(
        "completionNotifications",
        "Completion notifications",
        "Show a native notification when a download finishes.",
      )}
    </>
  ),
  Downloads: ({ draft, chooseFolder, toggleRow }) => (
    <>
      <button type="button" class="settings-folder" onClick={chooseFolder}>
        <Folder size={16} />
        <span>
          <strong>Default download location</strong>
          <FolderPath path={draft.downloadLocation} as="small" />
        </span>
        <em>Change</em>
      </button>
      {toggleRow("askWhereToSave", "Ask where to save", "Choose a location before every download.")}
      {toggleRow("confirmRemove", "Confirm removing torrents")}
      {toggleRow("confirmDeleteFiles", "Confirm deleting files")}
    </>
  ),
  Bandwidth: ({ numberField }) => (
    <>
      {numberField("downloadLimitKbps", "Global download limit", "KB/s · 0 is unlimited")}
      {numberField("uploadLimitKbps", "Global upload limit", "KB/s · 0 is unlimited")}
    </>
  ),
  Network: ({ numberField, toggleRow }) => (
    <>
      {numberField("listeningPort", "Listening port", "Changes apply after restart")}
      {toggleRow("incomingConnections", "Allow incoming connections", "Improves connectivity with other peers.")}
    </>
  ),
  Appearance: ({ draft, set }) => (
    <div class="appearance-picker">
      <TabStrip items={appearances} current={draft.appearance} onSelect={(value) => set("appearance", value)}>
        {(value) => <span class={`theme-preview ${value}`} />}
      </TabStrip>
    </div>
  ),
  Advanced: () => (
    <div class="legal-note">
      <strong>Content-neutral by design</strong>
      <p>
        Quillbrook Client is intended for downloading and distributing content you are authorised to access. Remote
        access is disabled in this version.
      </p>
    </div>
  ),
};

export function SettingsDialog(props: SettingsDialogProps) {
  const { appSettings, defaultClientStatus, makingDefault, onToast, onSettingsChanged, onClose } = props;
  const [section, setSection] = useState<Section>("General");
  const [draft, setDraft] = useState<Settings>(appSettings);
  // What each number box holds, exactly as typed: the box is never drawn from the
  // converted number, which would rewrite "12." as "12" and move the caret mid-entry.
  const [numberTexts, setNumberTexts] = useState(
    () => Object.fromEntries(numberKeys.map((key) => [key, String(appSettings[key])])) as Record<NumberKey, string>,
  );
  const set = <K extends keyof Settings>(key: K, value: Settings[K]) => setDraft((d) => ({ ...d, [key]: value }));

  const toggleRow = (key: BooleanKey, label: string, text?: string) => (
    <label class="setting-row" key={key}>
      <span>
        <strong>{label}</strong>
        {text && <small>{text}</small>}
      </span>
      <input
        type="checkbox"
        class="visually-hidden"
        checked={draft[key]}
        onChange={(event) => set(key, event.currentTarget.checked)}
      />
      <i />
    </label>
  );

  const numberField = (key: NumberKey, label: string, text: string) => (
    <label class="number-field" key={key}>
      <span>
        <strong>{label}</strong>
        <small>{text}</small>
      </span>
      <input
        type="number"
        min={0}
        value={numberTexts[key]}
        onInput={(event) => {
          const box = event.currentTarget;
          setNumberTexts((texts) => ({ ...texts, [key]: box.value }));
          set(key, numberFieldValue(key, box.value, box.validity.badInput));
        }}
      />
    </label>
  );

  const chooseFolder = async () => {
    try {
      const folder = await openDialog({ directory: true, defaultPath: draft.downloadLocation });
      if (typeof folder === "string") set("downloadLocation", folder);
    } catch (failure) {
      onToast(errorText(failure));
    }
  };

  const save = async () => {
    try {
      await saveSettings(draft);
      await (draft.launchAtLogin ? enableAutostart() : disableAutostart());
    } catch (failure) {
      onToast(errorText(failure));
      return;
    }
    onSettingsChanged(draft);
    onClose();
  };

  const makeDefault = async () => {
    props.onMakingDefault(true);
    try {
      const status = await makeDefaultTorrentClient();
      props.onDefaultClientStatus(status);
      if (status.isDefault) {
        const next = { ...draft, defaultClientPromptDismissed: false };
        setDraft(next);
        onSettingsChanged(next);
        await saveSettings(next);
      }
      onToast(status.isDefault ? defaultClientMessages.done : defaultClientMessages.failed);
    } catch (failure) {
      onToast(errorText(failure));
    }
    props.onMakingDefault(false);
  };

  return (
    <Modal title="Settings" subtitle="A few sensible defaults. Nothing you don't need." onClose={onClose} wide>
      <div class="modal-body settings-layout">
        <nav aria-label="Settings sections">
          <TabStrip items={sections} current={section} onSelect={setSection} />
        </nav>
        <div class="settings-content">
          <section class="settings-group">
            <h3>{section}</h3>
            {sectionContent[section]({
              draft,
              set,
              toggleRow,
              numberField,
              chooseFolder,
              defaultClientStatus,
              makingDefault,
              makeDefault,
            })}
          </section>
        </div>
      </div>
      <footer class="modal-footer">
        <button type="button" class="button" onClick={onClose}>
          Cancel
        </button>
        <button type="button" class="button primary" onClick={save}>
          Save settings
        </button>
      </footer>
    </Modal>
  );
}
