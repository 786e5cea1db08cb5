// The two requests the pages send to the API server themselves: the desktop login and the account
// query. Everything else goes through the program.
import { apiUrl } from './addresses';

// Answers larger than this are not read (an account answer is a few hundred bytes).
const MAX_ANSWER_BYTES = 64 * 1024;

// The answer's text, or null when it is larger than the bound or cannot be read.
async function boundedText(response: Response): Promise<string | null> {
  const reader = response.body?.getReader();
  if (!reader) return '';
  const chunks: Uint8Array[] = [];
  let size = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      size += value.byteLength;
      if (size > MAX_ANSWER_BYTES) {
        await reader.cancel();
        return null;
      }
      chunks.push(value);
    }
  } catch {
    return null;
  }
  const all = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    all.set(chunk, at);
    at += chunk.byteLength;
  }
  return new TextDecoder().decode(all);
}

// The answer as JSON, or null when it is not JSON (or too large).
export async function readJson(response: Response): Promise<unknown> {
  const text = await boundedText(response);
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

function field(value: unknown, key: string): unknown {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
    ? (value as Record<string, unknown>)[key]
    : undefined;
}

export type LoginReply =
  // The server made a key for this device.
  | { kind: 'key'; apiKey: string }
  // The server refused; `error` is its reason when it gave a readable one.
  | { kind: 'refused'; error: string | null }
  // No answer (no network, blocked, no address), or a success answer that cannot be read.
  | { kind: 'unreachable' };

// POST /auth/desktop-login with the fields exactly as typed.
export async function desktopLogin(email: string, password: string, deviceName: string): Promise<LoginReply> {
  const url = apiUrl('/auth/desktop-login');
  if (url === null) return { kind: 'unreachable' };
  let response: Response;
  try {
    response = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email, password, deviceName }),
      credentials: 'omit',
      cache: 'no-store',
      redirect: 'error',
    });
  } catch {
    return { kind: 'unreachable' };
  }
  if (!response.ok) {
    const error = field(await readJson(response), 'error');
    return { kind: 'refused', error: typeof error === 'string' ? error : null };
  }
  const text = await boundedText(response);
  if (text === null) return { kind: 'unreachable' };
  let body: unknown;
  try {
    body = JSON.parse(text);
  } catch {
    return { kind: 'unreachable' };
  }
  // Never "logged in" without a key: a success without a usable key is a refusal.
  const apiKey = field(body, 'apiKey');
  if (typeof apiKey !== 'string' || apiKey.trim() === '') return { kind: 'refused', error: null };
  return { kind: 'key', apiKey };
}

// GET /account/me with the key: the answer, or null when no answer came (no network, blocked).
export async function fetchAccount(apiKey: string): Promise<Response | null> {
  const url = apiUrl('/account/me');
  if (url === null) return null;
  try {
    return await fetch(url, {
      headers: { Authorization: `Bearer ${apiKey}` },
      credentials: 'omit',
      cache: 'no-store',
      redirect: 'error',
    });
  } catch {
    return null;
  }
}
