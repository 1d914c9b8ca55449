import { useState } from "preact/hooks";
import type { Settings, TorrentSource } from "../bridge/contract";
import { AddTorrentDialog } from "../dialogs/add-torrent-dialog";
import { CreateTorrentDialog } from "../dialogs/create-torrent-dialog";
import { SettingsDialog } from "../dialogs/settings-dialog";
import type { useDefaultClient } from "./use-default-client";

/** Which of the add, create and settings dialogs is open, and the source the add dialog opens with. */
export function useDialogs() {
  const [addDialogOpen, setAddDialogOpen] = useState(false);
  const [createDialogOpen, setCreateDialogOpen] = useState(false);
  const [settingsDialogOpen, setSettingsDialogOpen] = useState(false);
  const [pendingSource, setPendingSource] = useState<TorrentSource | null>(null);
  return {
    addDialogOpen,
    createDialogOpen,
    settingsDialogOpen,
    pendingSource,
    openAdd: () => setAddDialogOpen(true),
    /** The add dialog as the title bar opens it: with no source from before. */
    openAddEmpty: () => {
      setPendingSource(null);
      setAddDialogOpen(true);
    },
    openSource: (source: TorrentSource) => {
      setPendingSource(source);
      setAddDialogOpen(true);
    },
    closeAdd: () => {
      setAddDialogOpen(false);
      setPendingSource(null);
    },
    openCreate: () => setCreateDialogOpen(true),
    closeCreate: () => setCreateDialogOpen(false),
    openSettings: () => setSettingsDialogOpen(true),
    closeSettings: () => setSettingsDialogOpen(false),
  };
}

interface AppDialogsProps {
  dialogs: ReturnType<typeof useDialogs>;
  appSettings: Settings | null;
  defaultClient: ReturnType<typeof useDefaultClient>;
  onSettingsChanged: (settings: Settings) => void;
  onAdded: () => void;
  onToast: (text: string) => void;
}

/** The open dialogs; the add and settings dialogs wait for the settings. */
export function AppDialogs({ dialogs, appSettings, defaultClient, onSettingsChanged, onAdded, onToast }: AppDialogsProps) {
  const { pendingSource } = dialogs;
  return (
    <>
      {dialogs.addDialogOpen && appSettings && (
        <AddTorrentDialog
          key={pendingSource ? `${pendingSource.kind}:${pendingSource.value}` : "manual"}
          initialSource={pendingSource}
          defaultDestination={appSettings.downloadLocation}
          onClose={dialogs.closeAdd}
          onAdded={onAdded}
        />
      )}
      {dialogs.createDialogOpen && <CreateTorrentDialog onClose={dialogs.closeCreate} onCreated={onToast} />}
      {dialogs.settingsDialogOpen && appSettings && (
        <SettingsDialog
          appSettings={appSettings}
          defaultClientStatus={defaultClient.defaultClientStatus}
          onDefaultClientStatus={defaultClient.setDefaultClientStatus}
          makingDefault={defaultClient.makingDefault}
          onMakingDefault={defaultClient.setMakingDefault}
          onToast={onToast}
          onSettingsChanged={onSettingsChanged}
          onClose={dialogs.closeSettings}
        />
      )}
    </>
  );
}
