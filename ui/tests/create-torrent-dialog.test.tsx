import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush } from "./support/flush";
import { CreateTorrentDialog } from "../src/dialogs/create-torrent-dialog";

const { shell } = await vi.hoisted(async () => {
  const { installFakeShell } = await import("./support/fake-shell");
  return { shell: installFakeShell() };
});


beforeEach(() => {
  shell.reset();
  shell.on("plugin:dialog|open", () => "/home/me/clip");
});
afterEach(cleanup);

async function chooseFolderAndTrackers(onCreated = vi.fn()) {
  render(<CreateTorrentDialog onClose={vi.fn()} onCreated={onCreated} />);
  expect((screen.getByRole("button", { name: "Create torrent" }) as HTMLButtonElement).disabled).toBe(true);
  fireEvent.click(screen.getByRole("button", { name: /Choose a folder/ }));
  await flush();
  fireEvent.input(screen.getByRole("textbox", { name: "Tracker URLs" }), {
    target: { value: "udp://a.example:1/announce, udp://b.example:2/announce\n\n udp://a.example:1/announce" },
  });
  expect(screen.getByText("2 trackers")).toBeTruthy();
  return onCreated;
}

describe("CreateTorrentDialog", () => {
  it("creates from the chosen folder and names the source in the toast", async () => {
    shell.on("plugin:dialog|save", () => "/home/me/other-name.torrent");
    shell.on("create_torrent_file", () => ({
      outputPath: "/home/me/other-name.torrent",
      infoHash: "b".repeat(40),
      fileCount: 1,
      totalBytes: 2048,
      pieceLength: 2097152,
      trackerCount: 0,
    }));
    const onCreated = await chooseFolderAndTrackers();
    expect(shell.argsOf("plugin:dialog|open")).toEqual([{ options: { directory: true, multiple: false } }]);
    fireEvent.click(screen.getByRole("button", { name: "Create torrent" }));
    await flush();
    expect(shell.argsOf("plugin:dialog|save")).toEqual([
      { options: { defaultPath: "/home/me/clip.torrent", filters: [{ name: "BitTorrent metainfo", extensions: ["torrent"] }] } },
    ]);
    expect(shell.argsOf("create_torrent_file")).toEqual([
      {
        request: {
          sourcePath: "/home/me/clip",
          outputPath: "/home/me/other-name.torrent",
          trackers: ["udp://a.example:1/announce", "udp://b.example:2/announce"],
        },
      },
    ]);
    expect(onCreated).toHaveBeenCalledWith("Created clip.torrent");
    expect(screen.getByText("2 KB · 1 file · 0 trackers")).toBeTruthy();
  });

  it("does nothing when the save dialog is cancelled and shows a creator failure verbatim", async () => {
    shell.on("plugin:dialog|save", () => null);
    await chooseFolderAndTrackers();
    fireEvent.click(screen.getByRole("button", { name: "Create torrent" }));
    await flush();
    expect(shell.argsOf("create_torrent_file")).toEqual([]);
    expect(document.querySelector(".error-banner")).toBeNull();

    shell.on("plugin:dialog|save", () => "/home/me/clip.torrent");
    shell.on("create_torrent_file", () => Promise.reject("The selected folder is empty"));
    fireEvent.click(screen.getByRole("button", { name: "Create torrent" }));
    await flush();
    expect(document.querySelector(".error-banner")?.textContent).toBe("The selected folder is empty");
  });

  it("fills the popular trackers over the typed text and clears them", async () => {
    await chooseFolderAndTrackers();
    fireEvent.click(screen.getByRole("button", { name: "Fill popular" }));
    expect(screen.getByText("15 trackers")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(screen.getByText("0 trackers")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Clear" })).toBeNull();
  });
});
