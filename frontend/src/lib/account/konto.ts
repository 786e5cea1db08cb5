// The account page's look-up: the stored key, the server's account answer, and what the page says
// about each outcome.
import { fetchAccount, readJson } from '../account';
import { errorText } from '../error-text';
import { invoke } from '../shell';

export interface AccountUser {
  name: string;
  email: string;
  emailVerified: boolean | null;
}

export type Message = { kind: 'info' | 'err'; text: string };

export type AccountLoad =
  | { kind: 'account'; user: AccountUser }
  // Nothing to show but the message; `reloadAfterMs` when the page must start again.
  | { kind: 'message'; message: Message; reloadAfterMs?: number };

export const NO_KEY: Message = { kind: 'info', text: 'Kein Konto verbunden. Bitte neu starten und anmelden.' };
export const REVOKED: Message = {
  kind: 'info',
  text: 'Diese Anmeldung ist nicht mehr gültig. Du wirst zum Login geleitet.',
};
export const UNREACHABLE: Message = { kind: 'err', text: 'Keine Verbindung zum Konto-Server.' };
export const serverError = (status: number): Message => ({
  kind: 'err',
  text: `Server-Fehler (${status}). Versuch es gleich nochmal.`,
});
export const SIGNED_OUT: Message = { kind: 'info', text: 'Abgemeldet. App wird neu geladen.' };
export const signOutFailed = (error: unknown): Message => ({
  kind: 'err',
  text: 'Abmelden fehlgeschlagen: ' + errorText(error),
});

export const REVOKED_RELOAD_MS = 1200;
export const SIGNED_OUT_RELOAD_MS = 600;

// The `user` of the account answer, or null when the answer does not hold one.
export function parseUser(body: unknown): AccountUser | null {
  if (body === null || typeof body !== 'object') return null;
  const user = (body as { user?: unknown }).user;
  if (user === null || typeof user !== 'object') return null;
  const { name, email, emailVerified } = user as Record<string, unknown>;
  if (typeof email !== 'string') return null;
  return {
    name: typeof name === 'string' ? name : '',
    email,
    emailVerified: typeof emailVerified === 'boolean' ? emailVerified : null,
  };
}

// Asks the server which account the stored key belongs to. A key the server revoked is cleared
// here (a failure to clear it is ignored) and the page must reload into the login.
export async function loadAccount(): Promise<AccountLoad> {
  let key: string | null;
  try {
    key = await invoke<string | null>('get_kestavion_api_key');
  } catch {
    return { kind: 'message', message: UNREACHABLE };
  }
  if (key === null || key === '') return { kind: 'message', message: NO_KEY };
  const response = await fetchAccount(key);
  if (response === null) return { kind: 'message', message: UNREACHABLE };
  if (response.status === 401) {
    try {
      await invoke('set_kestavion_api_key', { key: '' });
    } catch (error) {
      console.error('set_kestavion_api_key fehlgeschlagen:', error);
    }
    return { kind: 'message', message: REVOKED, reloadAfterMs: REVOKED_RELOAD_MS };
  }
  if (!response.ok) return { kind: 'message', message: serverError(response.status) };
  const user = parseUser(await readJson(response));
  return user ? { kind: 'account', user } : { kind: 'message', message: UNREACHABLE };
}
