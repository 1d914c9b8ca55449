import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush } from "./support/flush";
import type { DefaultClientStatus, Settings } from "../src/bridge/contract";
import { SettingsDialog } from "../src/dialogs/settings-dialog";
import { testSettings } from "./support/records";

const { shell } = await vi.hoisted(async () => {
  const { installFakeShell } = await import("./support/fake-shell");
  return { shell: installFakeShell() };
});


const unsupported = { supported: false, isDefault: false, currentHandler: null };

function open(defaultClientStatus: DefaultClientStatus = unsupported, appSettings: Settings = testSettings) {
  const handlers = {
    onToast: vi.fn(),
    onSettingsChanged: vi.fn(),
    onClose: vi.fn(),
    onDefaultClientStatus: vi.fn(),
    onMakingDefault: vi.fn(),
  };
  render(
    <SettingsDialog
      appSettings={appSettings}
      defaultClientStatus={defaultClientStatus}
      makingDefault={false}
      {...handlers}
    />,
  );
  return handlers;
}

const savedSettings = () => shell.argsOf("save_settings").map((args) => args?.settings);

beforeEach(() => {
  shell.reset();
  shell.on("save_settings", () => null).on("plugin:autostart|enable", () => null).on("plugin:autostart|disable", () => null);
});
afterEach(cleanup);

describe("SettingsDialog", () => {
  it("saves the working copy, switches start at login, then hands the settings over and closes", async () => {
    const { onSettingsChanged, onClose } = open();
    expect(screen.queryByText("Default torrent client")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Network" }));
    fireEvent.input(screen.getByRole("spinbutton"), { target: { value: "70000" } });
    fireEvent.click(screen.getByRole("button", { name: "Appearance" }));
    fireEvent.click(screen.getByRole("button", { name: "dark" }));
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    await flush();
    const expected = { ...testSettings, listeningPort: 65535, appearance: "dark" };
    expect(savedSettings()).toEqual([expected]);
    expect(shell.calls.map((call) => call.cmd)).toEqual(["save_settings", "plugin:autostart|disable"]);
    expect(onSettingsChanged).toHaveBeenCalledWith(expected);
    expect(onClose).toHaveBeenCalled();
  });

  it("keeps the dialog open and shows the refusal as the toast", async () => {
    shell.on("save_settings", () => Promise.reject("Listening port must be between 1 and 65535"));
    const { onToast, onSettingsChanged, onClose } = open();
    fireEvent.click(screen.getByRole("button", { name: "Network" }));
    fireEvent.input(screen.getByRole("spinbutton"), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    await flush();
    expect(savedSettings()[0]).toMatchObject({ listeningPort: 0 });
    expect(onToast).toHaveBeenCalledWith("Listening port must be between 1 and 65535");
    expect(onSettingsChanged).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
    expect(shell.argsOf("plugin:autostart|disable")).toEqual([]);
  });

  it("keeps the dialog open and the page's settings when start at login cannot be switched", async () => {
    shell.on("plugin:autostart|disable", () => Promise.reject("autostart: no session bus"));
    const { onToast, onSettingsChanged, onClose } = open();
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    await flush();
    expect(savedSettings()).toEqual([testSettings]);
    expect(onToast).toHaveBeenCalledWith("autostart: no session bus");
    expect(onSettingsChanged).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
  });

  it("makes the client default from the General section and saves the edits made so far", async () => {
    const status = { supported: true, isDefault: true, currentHandler: "quillbrook" };
    shell.on("make_default_torrent_client", () => status);
    const handlers = open(
      { supported: true, isDefault: false, currentHandler: null },
      { ...testSettings, defaultClientPromptDismissed: true },
    );
    fireEvent.click(screen.getByText("Completion notifications"));
    fireEvent.click(screen.getByRole("button", { name: "Make default" }));
    await flush();
    const expected = {
      ...testSettings,
      completionNotifications: !testSettings.completionNotifications,
      defaultClientPromptDismissed: false,
    };
    expect(handlers.onDefaultClientStatus).toHaveBeenCalledWith(status);
    expect(handlers.onSettingsChanged).toHaveBeenCalledWith(expected);
    expect(savedSettings()).toEqual([expected]);
    expect(handlers.onToast).toHaveBeenCalledWith("Quillbrook is now your default torrent client.");
    expect(handlers.onMakingDefault.mock.calls).toEqual([[true], [false]]);
    expect(handlers.onClose).not.toHaveBeenCalled();
  });

  it("turns start at login on after saving with the switch on", async () => {
    open();
    fireEvent.click(screen.getByText("Launch at login"));
    fireEvent.click(screen.getByRole("button", { name: "Save settings" }));
    await flush();
    expect(savedSettings()[0]).toMatchObject({ launchAtLogin: true });
    expect(shell.argsOf("plugin:autostart|enable")).toHaveLength(1);
  });
});
