import type { Settings } from "../bridge/contract";

/** The settings the page works with when it is opened outside the shell. */
export const browserPreviewSettings: Settings = {
  downloadLocation: "/Users/you/Downloads",
  askWhereToSave: true,
  launchAtLogin: false,
  continueInBackground: true,
  completionNotifications: true,
  defaultClientPromptDismissed: false,
  confirmRemove: true,
  confirmDeleteFiles: true,
  downloadLimitKbps: 0,
  uploadLimitKbps: 0,
  listeningPort: 4240,
  incomingConnections: true,
  appearance: "system",
};
