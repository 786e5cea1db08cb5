// The live level meter: RMS levels mapped to a decibel scale, 48 rolling bars and their falling
// peak markers.

export const BAR_COUNT = 48;
// The height of one half of the mirrored meter.
export const BAR_MAX_PX = 34;
const MIN_BAR_PX = 2;
const PEAK_FALL_PX = 0.5;
const PEAK_HOLD_DECAY = 0.94;

// -50 dB..0 dB onto 0..1; silence, nothing and non-numbers give 0.
export function rmsToPct(rms: unknown): number {
  if (typeof rms !== 'number' || !Number.isFinite(rms) || rms <= 0.0001) return 0;
  const db = 20 * Math.log10(Math.min(1, rms));
  return Math.min(1, Math.max(0, (db + 50) / 50));
}

export const levelToPx = (level: number) => Math.max(MIN_BAR_PX, rmsToPct(level) * BAR_MAX_PX);

export interface Meter {
  // The latest levels, newest at the right.
  bars: number[];
  // Peak marker heights in pixels, one per position.
  peaks: number[];
  peakHold: number;
  lastLevel: number;
}

export const quietMeter = (): Meter => ({
  bars: new Array(BAR_COUNT).fill(0),
  peaks: new Array(BAR_COUNT).fill(0),
  peakHold: 0,
  lastLevel: 0,
});

// The meter after one "audio-level" event (null, missing or not a number counts as 0).
export function pushLevel(meter: Meter, raw: unknown): Meter {
  const level = typeof raw === 'number' && Number.isFinite(raw) ? Math.min(1, Math.max(0, raw)) : 0;
  const bars = [...meter.bars.slice(1), level];
  const peaks = bars.map((bar, i) => Math.max(levelToPx(bar), meter.peaks[i] - PEAK_FALL_PX));
  return { bars, peaks, peakHold: Math.max(meter.peakHold * PEAK_HOLD_DECAY, level), lastLevel: level };
}

// The readout's colour: by the raw level held, not by the mapped percentage.
export function readoutTone(peakHold: number): 'normal' | 'warn' | 'err' {
  if (peakHold > 0.85) return 'err';
  return peakHold > 0.6 ? 'warn' : 'normal';
}
