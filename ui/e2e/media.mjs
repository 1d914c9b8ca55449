// Real media for the player's browser checks: a WebM video and an Ogg audio clip that
// GStreamer encodes once per run into a temporary folder, and the bridge stand-in's
// stream URLs answered with them.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

function encode(pipeline, path) {
  const run = spawnSync("gst-launch-1.0", ["-q", ...pipeline.split(" "), "!", "filesink", `location=${path}`], {
    encoding: "utf8",
    timeout: 120000,
  });
  if (run.status !== 0) throw new Error(`gst-launch-1.0 could not make ${path}: ${run.error ?? run.stderr}`);
  return path;
}

let made = null;

/**
 * The clips, made on first use: `video` is a minute of a moving test picture, 640 × 360
 * VP8 in WebM; `audio` a minute of pink noise in Ogg Vorbis. Both are removed when the
 * process ends.
 */
export function mediaClips() {
  if (made) return made;
  const folder = mkdtempSync(join(tmpdir(), "quillbrook-media-"));
  process.on("exit", () => rmSync(folder, { recursive: true, force: true }));
  const video = encode(
    "videotestsrc num-buffers=1440 pattern=ball ! video/x-raw,width=640,height=360,framerate=24/1" +
      " ! vp8enc deadline=1 ! webmmux",
    join(folder, "clip.webm"),
  );
  const audio = encode(
    "audiotestsrc num-buffers=600 samplesperbuffer=4410 wave=pink-noise volume=0.4 ! audio/x-raw,rate=44100" +
      " ! audioconvert ! vorbisenc ! oggmux",
    join(folder, "noise.ogg"),
  );
  made = { folder, video, audio };
  return made;
}

/** Subtitles in SRT with one cue over the whole clip. */
export const clipSubtitles = "1\r\n00:00:00,000 --> 00:01:00,000\r\nA line of subtitles at the foot of the picture\r\n";

/**
 * Answers the stand-in's stream URLs ("/media/fixture/{id}/{fileId}") of `page`: each key
 * "{id}/{fileId}" of `answers` is a file path, a text (subtitles) or "never" for a stream
 * that never sends a byte, as the media server does for pieces a paused torrent lacks.
 */
export async function routeMedia(page, answers) {
  for (const [key, answer] of Object.entries(answers)) {
    await page.route(`**/media/fixture/${key}`, (route) => {
      if (answer === "never") return undefined;
      if (answer.startsWith("/")) {
        const type = answer.endsWith(".webm") ? "video/webm" : "audio/ogg";
        return route.fulfill({ status: 200, contentType: type, body: readFileSync(answer) });
      }
      return route.fulfill({ status: 200, contentType: "text/plain; charset=utf-8", body: answer });
    });
  }
}
