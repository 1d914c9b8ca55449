import { useState } from "preact/hooks";
import type { DefaultClientStatus, Settings } from "../bridge/contract";
import { makeDefaultTorrentClient, saveSettings } from "../bridge/commands";
import { errorText } from "../bridge/ipc";
import { defaultClientMessages } from "../dialogs/default-client";

/** Whether this program opens torrents by default, and the banner that offers to make it so. */
export function useDefaultClient(
  appSettings: Settings | null,
  setAppSettings: (settings: Settings) => void,
  showToast: (text: string) => void,
) {
  const [defaultClientStatus, setDefaultClientStatus] = useState<DefaultClientStatus | null>(null);
  const [makingDefault, setMakingDefault] = useState(false);

  const dismissDefaultClientPrompt = () => {
    if (!appSettings) return;
    const next = { ...appSettings, defaultClientPromptDismissed: true };
    setAppSettings(next);
    saveSettings(next).catch((error: unknown) => showToast(errorText(error)));
  };

  const makeDefaultClient = async () => {
    setMakingDefault(true);
    try {
      const status = await makeDefaultTorrentClient();
      setDefaultClientStatus(status);
      showToast(status.isDefault ? defaultClientMessages.done : defaultClientMessages.failed);
    } catch (error) {
      showToast(errorText(error));
    }
    setMakingDefault(false);
  };

  const showBanner =
    appSettings !== null &&
    defaultClientStatus?.supported === true &&
    !defaultClientStatus.isDefault &&
    !appSettings.defaultClientPromptDismissed;

  return {
    defaultClientStatus,
    setDefaultClientStatus,
    makingDefault,
    setMakingDefault,
    showBanner,
    dismissDefaultClientPrompt,
    makeDefaultClient,
  };
}
