// The frame's two start-up checks: is a usable account key stored, and is the first run done.
import { fetchAccount } from '../account';
import { invoke } from '../shell';

// True when a key is stored and the server did not refuse it (401). No answer, or any other
// status, keeps the user logged in: the local features work offline, and the next online action
// meets a refused key itself.
export async function loadLoginStatus(): Promise<boolean> {
  let key: string | null;
  try {
    key = await invoke<string | null>('get_kestavion_api_key');
  } catch (error) {
    console.error('get_kestavion_api_key fehlgeschlagen:', error);
    return false;
  }
  if (key === null || key.trim() === '') return false;
  const answer = await fetchAccount(key);
  if (answer?.status === 401) {
    try {
      await invoke('set_kestavion_api_key', { key: '' });
    } catch (error) {
      console.error('set_kestavion_api_key fehlgeschlagen:', error);
    }
    return false;
  }
  invoke('refresh_voxtral').catch(() => undefined);
  return true;
}

// A failed read counts as done, so that nobody is locked out behind the wizard.
export async function loadOnboardingStatus(): Promise<boolean> {
  try {
    return await invoke<boolean>('get_onboarding_complete');
  } catch (error) {
    console.error('get_onboarding_complete fehlgeschlagen:', error);
    return true;
  }
}
