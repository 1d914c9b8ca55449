// The live waveform of the audio player: 54 bars from the analyser, or an idle wave.

const barCount = 54;

export function drawWaveform(canvas: HTMLCanvasElement, analyser: AnalyserNode | null, playing: boolean): void {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.round(canvas.clientWidth * ratio));
  const height = Math.max(1, Math.round(canvas.clientHeight * ratio));
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  const context = canvas.getContext("2d");
  if (!context) return;
  context.clearRect(0, 0, width, height);
  let data: Uint8Array<ArrayBuffer>;
  if (analyser) {
    data = new Uint8Array(analyser.frequencyBinCount);
    analyser.getByteFrequencyData(data);
  } else {
    data = new Uint8Array(64);
  }
  const gap = 3 * ratio;
  const barWidth = Math.max(2 * ratio, (width - (barCount - 1) * gap) / barCount);
  context.fillStyle = getComputedStyle(document.documentElement).getPropertyValue("--fg").trim() || "#111111";
  const now = performance.now();
  for (let i = 0; i < barCount; i += 1) {
    const sample = data[Math.floor((i / barCount) * data.length)] ?? 0;
    const idle = (Math.sin(now / 620 + i * 0.42) + 1) * 0.045;
    const level = analyser && playing ? sample / 255 : idle;
    const barHeight = Math.max(3 * ratio, level * height * 0.88);
    context.globalAlpha = 0.28 + Math.min(0.72, level * 1.35);
    context.fillRect(i * (barWidth + gap), (height - barHeight) / 2, barWidth, barHeight);
  }
  context.globalAlpha = 1;
}
