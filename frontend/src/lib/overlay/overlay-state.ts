// What the overlay's pill shows: the display state of a pipeline-state event and the level
// meter's bars.
import type { PipelineStateEvent } from '../events';

export type OverlayState = 'recording' | 'transcribing' | 'rewriting' | 'rewriting-cloud' | 'done' | 'error' | 'hidden';

export const BAR_COUNT = 16;

const MIN_BAR_PX = 2;
const MAX_BAR_PX = 14;
const BAR_SCALE_PX = 54;

// A rewrite by a cloud model: any provider other than "noop" (and "", read as "noop").
export const isCloudRewrite = (provider: string) => provider !== 'noop' && provider !== '';

export function mapEvent(event: Pick<PipelineStateEvent, 'state' | 'rewrite_provider'>): OverlayState {
  switch (event.state) {
    case 'recording':
      return 'recording';
    case 'transcribing':
      return 'transcribing';
    case 'rewriting':
      return isCloudRewrite(event.rewrite_provider) ? 'rewriting-cloud' : 'rewriting';
    case 'injecting':
      return 'done';
    case 'error':
      return 'error';
    default:
      return 'hidden';
  }
}

// Bar height in pixels: the square root keeps quiet speech visible; 2 px at silence (and for a
// missing or negative level), the full 14 px from about 0.067 up.
export function levelToHeight(level: number | null): number {
  const value = Math.sqrt(Math.max(0, level ?? 0)) * BAR_SCALE_PX;
  return Number.isNaN(value) ? MIN_BAR_PX : Math.min(MAX_BAR_PX, Math.max(MIN_BAR_PX, value));
}

// The history after one more level: the oldest value dropped, the new one appended.
export function pushLevel(history: readonly number[], level: number | null): number[] {
  return [...history.slice(1), level ?? 0];
}

export const flatMeter = (): number[] => new Array(BAR_COUNT).fill(0);
