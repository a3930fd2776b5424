// The two-tone expiry chime. Audio failures are ignored: the warning toast
// still tells the operator.
export function playChime(): void {
  try {
    const Ctx = window.AudioContext ?? (window as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
    if (!Ctx) return;
    const ctx = new Ctx();
    const tone = (freq: number, at: number) => {
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = 'sine';
      osc.frequency.value = freq;
      const t0 = ctx.currentTime + at;
      gain.gain.setValueAtTime(0.12, t0);
      gain.gain.exponentialRampToValueAtTime(0.001, t0 + 0.22);
      osc.connect(gain).connect(ctx.destination);
      osc.start(t0);
      osc.stop(t0 + 0.24);
    };
    tone(880, 0);
    tone(1046.5, 0.28);
    // Release the audio device once the chime is over.
    setTimeout(() => void ctx.close().catch(() => {}), 800);
  } catch {
    /* no audio */
  }
}
