import { cleanup, fireEvent, render, screen } from "@testing-library/preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush } from "./support/flush";
import type { AddTorrentResult, TorrentSource } from "../src/bridge/contract";
import { AddTorrentDialog } from "../src/dialogs/add-torrent-dialog";
import { fileEntry } from "./support/records";

const { shell } = await vi.hoisted(async () => {
  const { installFakeShell } = await import("./support/fake-shell");
  return { shell: installFakeShell() };
});


const inspection = (name: string | null): AddTorrentResult => ({
  id: null,
  details: {
    info_hash: "a".repeat(40),
    name,
    output_folder: "/data/downloads",
    files: [fileEntry("Album/01.flac", 1024), fileEntry("Album/02.flac", 2048), fileEntry("Album/cover.jpg", 1024)],
  },
  output_folder: "/data/downloads",
  seen_peers: null,
});

function open(initialSource: TorrentSource | null = null) {
  const onClose = vi.fn();
  const onAdded = vi.fn();
  render(
    <AddTorrentDialog initialSource={initialSource} defaultDestination="/data/downloads" onClose={onClose} onAdded={onAdded} />,
  );
  return { onClose, onAdded };
}

const magnetField = () => screen.getByPlaceholderText("magnet:?xt=urn:btih:…") as HTMLInputElement;
const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const banner = () => document.querySelector(".error-banner")?.textContent;
const magnet = "magnet:?xt=urn:btih:" + "a".repeat(40);

beforeEach(() => {
  shell.reset();
  shell.on("inspect_torrent", () => inspection("Album"));
});
afterEach(cleanup);

describe("AddTorrentDialog", () => {
  it("sends spaces on Enter while Continue stays disabled for them", async () => {
    shell.on("inspect_torrent", () => Promise.reject("Magnet link must contain an xt info hash"));
    open();
    expect(document.activeElement).toBe(magnetField());
    fireEvent.input(magnetField(), { target: { value: "   " } });
    expect(button("Continue").disabled).toBe(true);
    fireEvent.keyDown(magnetField(), { key: "Enter" });
    await flush();
    expect(shell.argsOf("inspect_torrent")).toEqual([
      { source: { kind: "magnet", value: "   " }, destination: "/data/downloads" },
    ]);
    expect(banner()).toBe("Magnet link must contain an xt info hash");
  });

  it("selects every file, lets the user narrow it and sends the positions in ticking order", async () => {
    const { onAdded, onClose } = open({ kind: "file", value: "/home/me/album.torrent" });
    await flush();
    expect(screen.getByText("4 KB · 3 of 3 files")).toBeTruthy();
    fireEvent.click(button("Deselect all"));
    expect(button("Start download").disabled).toBe(true);
    expect(button("Select all")).toBeTruthy();
    const boxes = screen.getAllByRole("checkbox");
    fireEvent.click(boxes[2]!);
    fireEvent.click(boxes[0]!);
    expect(button("Start download").disabled).toBe(false);
    shell.on("add_torrent", () => ({ ...inspection("Album"), id: 4 }));
    fireEvent.click(button("Start download"));
    await flush();
    expect(shell.argsOf("add_torrent")).toEqual([
      {
        request: {
          source: { kind: "file", value: "/home/me/album.torrent" },
          destination: "/data/downloads",
          fileIndices: [2, 0],
        },
      },
    ]);
    expect(onAdded).toHaveBeenCalledTimes(1);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("changes the destination without inspecting again and sends the new folder", async () => {
    open({ kind: "magnet", value: magnet });
    await flush();
    shell.on("plugin:dialog|open", () => null);
    fireEvent.click(button(/Download to/));
    await flush();
    expect(screen.getByText("/data/downloads")).toBeTruthy();
    shell.on("plugin:dialog|open", () => "/mnt/big");
    fireEvent.click(button(/Download to/));
    await flush();
    expect(shell.argsOf("plugin:dialog|open")[1]).toEqual({
      options: { directory: true, multiple: false, defaultPath: "/data/downloads" },
    });
    expect(screen.getByText("/mnt/big")).toBeTruthy();
    shell.on("add_torrent", () => inspection("Album"));
    fireEvent.click(button("Start download"));
    await flush();
    expect(shell.argsOf("inspect_torrent")).toHaveLength(1);
    expect(shell.argsOf("add_torrent")[0]).toMatchObject({ request: { destination: "/mnt/big", fileIndices: [0, 1, 2] } });
  });

  it("keeps the review step after a failed add and the text and error after Back", async () => {
    const { onClose } = open();
    fireEvent.input(magnetField(), { target: { value: magnet } });
    fireEvent.click(button("Continue"));
    await flush();
    shell.on("add_torrent", () => Promise.reject("Could not add torrent: destination is not writable"));
    fireEvent.click(button("Start download"));
    await flush();
    expect(banner()).toBe("Could not add torrent: destination is not writable");
    expect(screen.getByText("4 KB · 3 of 3 files")).toBeTruthy();
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(button("Back"));
    expect(magnetField().value).toBe(magnet);
    expect(banner()).toBe("Could not add torrent: destination is not writable");
    fireEvent.click(button("Continue"));
    await flush();
    expect(shell.argsOf("inspect_torrent")).toHaveLength(2);
    expect(banner()).toBeUndefined();
  });

  it("picks a .torrent file through the dialog and names an untitled torrent", async () => {
    shell.on("inspect_torrent", () => inspection(null));
    shell.on("plugin:dialog|open", () => "/home/me/x.torrent");
    open();
    fireEvent.click(button(/Open a torrent file/));
    await flush();
    expect(shell.argsOf("plugin:dialog|open")).toEqual([
      { options: { multiple: false, filters: [{ name: "BitTorrent metainfo", extensions: ["torrent"] }] } },
    ]);
    expect(shell.argsOf("inspect_torrent")[0]).toMatchObject({ source: { kind: "file", value: "/home/me/x.torrent" } });
    expect(screen.getByText("Untitled torrent")).toBeTruthy();
  });
});
