import type { RefObject } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { drawWaveform } from "./waveform";

interface AudioGraph {
  context: AudioContext;
  analyser: AnalyserNode;
}

function buildAudioGraph(element: HTMLMediaElement): AudioGraph {
  const context = new AudioContext();
  const analyser = context.createAnalyser();
  analyser.fftSize = 256;
  analyser.smoothingTimeConstant = 0.82;
  const source = context.createMediaElementSource(element);
  source.connect(analyser);
  analyser.connect(context.destination);
  return { context, analyser };
}

/**
 * The audio element routed through an analyser for the waveform, made at the first
 * play (`null` where it cannot be made) and closed with the player.
 */
export function useAudioGraph(mediaRef: RefObject<HTMLMediaElement>, isVideo: boolean) {
  const graph = useRef<AudioGraph | null | undefined>(undefined);

  const ensureGraph = () => {
    if (isVideo || graph.current !== undefined || !mediaRef.current) return;
    try {
      graph.current = buildAudioGraph(mediaRef.current);
    } catch {
      graph.current = null;
    }
  };

  // Once the element is routed through the graph, a suspended context would play it
  // silently (a context made outside a click may start suspended), so it is resumed.
  const wakeGraph = () => {
    if (graph.current?.context.state === "suspended") graph.current.context.resume().catch(() => undefined);
  };

  useEffect(
    () => () => {
      void graph.current?.context.close();
    },
    [],
  );

  return { graph, ensureGraph, wakeGraph };
}

/** Draws the waveform of the audio player once a frame while the player is open. */
export function useWaveform(
  canvasRef: RefObject<HTMLCanvasElement>,
  graph: RefObject<AudioGraph | null | undefined>,
  isVideo: boolean,
  playing: boolean,
) {
  const live = useRef(playing);
  live.current = playing;
  useEffect(() => {
    if (isVideo) return;
    let frame = 0;
    const draw = () => {
      if (canvasRef.current) drawWaveform(canvasRef.current, graph.current?.analyser ?? null, live.current);
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, [isVideo, playing]);
}
