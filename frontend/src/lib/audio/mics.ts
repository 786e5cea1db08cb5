// The microphone list as the pages show it: the default device, the choice list and whether the
// stored device is connected.
import type { SelectOption } from '../design';
import type { MicInfo } from '../records';

// The first device marked default, else the first device, else the empty text.
export function defaultMic(microphones: readonly MicInfo[]): string {
  return (microphones.find((m) => m.is_default) ?? microphones[0])?.name ?? '';
}

// "Windows-Standard (...)" first (value ""), then every device in list order.
export function micOptions(microphones: readonly MicInfo[]): SelectOption[] {
  return [
    { value: '', label: `Windows-Standard (${defaultMic(microphones) || '-'})` },
    ...microphones.map((m) => ({ value: m.name, label: m.is_default ? `${m.name} (Windows-Standard)` : m.name })),
  ];
}

// A stored device (not "") that no connected device has exactly as its name.
export function selectedMicMissing(selected: string, microphones: readonly MicInfo[]): boolean {
  return selected !== '' && !microphones.some((m) => m.name === selected);
}

// The device that records: the stored one while it is connected, else the default device.
export function activeMic(selected: string, microphones: readonly MicInfo[]): string {
  return selected !== '' && !selectedMicMissing(selected, microphones) ? selected : defaultMic(microphones);
}
