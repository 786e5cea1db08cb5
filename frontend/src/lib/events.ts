// Payloads of the program's events that the pages read.

export interface PipelineStateEvent {
  state: string;
  persona_name: string;
  persona_id: string;
  rewrite_enabled: boolean;
  rewrite_provider: string;
  rewrite_model: string;
  audio_duration_s: number;
  error_message: string;
  // "email", "social_media", "code", "editor", "browser" or "unknown"; null before the first dictation.
  detected_category: string | null;
  detected_exe: string;
}

export interface AudioLevelEvent {
  level: number | null;
}

export interface AppInfo {
  version: string;
  hotkey: string;
  hotkey_registered: boolean;
  hotkey_warning: string | null;
  stt_model: string;
}

// Marks the page as connected, for whoever drives it from outside (browser tests).
export function markBridgeReady(): void {
  document.documentElement.dataset.kvBridge = 'ready';
}
