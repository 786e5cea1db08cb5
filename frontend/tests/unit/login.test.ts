// The login request and its texts, and the frame's start-up checks, against a stubbed server.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { desktopLogin, type LoginReply } from '../../src/lib/account';
import { loadLoginStatus, loadOnboardingStatus } from '../../src/lib/frame/checks';
import { deviceName, isNotConfigured, loginErrorText } from '../../src/lib/login/login';
import { fake } from './fake-shell';

vi.mock('../../src/lib/shell', () => import('./fake-shell'));

const API = 'http://127.0.0.1:9/api';

function setApiBase(value: string | null) {
  document.head.querySelectorAll('meta[name="kv-api-base"]').forEach((m) => m.remove());
  if (value === null) return;
  const meta = document.createElement('meta');
  meta.name = 'kv-api-base';
  meta.content = value;
  document.head.append(meta);
}

// The server's answer to every request, and the requests it got.
function serve(answer: () => Response | Promise<Response>) {
  const requests: { url: string; init: RequestInit }[] = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit = {}) => {
    requests.push({ url, init });
    return answer();
  });
  return requests;
}

const json = (body: unknown, status = 200) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

beforeEach(() => {
  fake.reset();
  setApiBase(API);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe('desktopLogin', () => {
  // Each row: the server's answer and what the login screen makes of it.
  it.each([
    ['a key', () => json({ apiKey: 'kv_abc' }), { kind: 'key', apiKey: 'kv_abc' }],
    ['a wrong password', () => json({ error: 'invalid-credentials' }, 401), { kind: 'refused', error: 'invalid-credentials' }],
    ['an unconfirmed address', () => json({ error: 'email-not-verified' }, 403), { kind: 'refused', error: 'email-not-verified' }],
    ['an HTML error page', () => new Response('<html>502</html>', { status: 502 }), { kind: 'refused', error: null }],
    ['an empty refusal', () => new Response(null, { status: 500 }), { kind: 'refused', error: null }],
    ['a refusal whose error is no text', () => json({ error: 7 }, 400), { kind: 'refused', error: null }],
    // Never logged in without a usable key.
    ['success without a key', () => json({}), { kind: 'refused', error: null }],
    ['a blank key', () => json({ apiKey: '  ' }), { kind: 'refused', error: null }],
    ['a key that is no text', () => json({ apiKey: 42 }), { kind: 'refused', error: null }],
    ['success that is not JSON', () => new Response('ok'), { kind: 'unreachable' }],
    [
      'no answer',
      () => {
        throw new TypeError('Failed to fetch');
      },
      { kind: 'unreachable' },
    ],
  ] as const)('%s', async (_name, answer, reply) => {
    serve(answer);
    expect(await desktopLogin('a@b.de', 'pw', 'Kestavion Desktop (5.3.2026)')).toEqual(reply);
  });

  it('sends the fields exactly as typed, in order, to the API base from the page', async () => {
    const requests = serve(() => json({ apiKey: 'kv_abc' }));
    setApiBase(API + '/');
    await desktopLogin(' a@b.de ', ' pw ', 'Kestavion Desktop (5.3.2026)');
    expect(requests).toHaveLength(1);
    expect(requests[0].url).toBe(`${API}/auth/desktop-login`);
    expect(requests[0].init).toMatchObject({ method: 'POST', headers: { 'Content-Type': 'application/json' } });
    expect(requests[0].init.body).toBe(
      '{"email":" a@b.de ","password":" pw ","deviceName":"Kestavion Desktop (5.3.2026)"}',
    );
  });

  it('does not read an answer larger than the bound', async () => {
    serve(() => new Response(JSON.stringify({ apiKey: 'kv_' + 'x'.repeat(70_000) })));
    expect(await desktopLogin('a@b.de', 'pw', 'x')).toEqual({ kind: 'unreachable' });
  });

  it('sends nothing from a page the program did not fill in', async () => {
    const requests = serve(() => json({ apiKey: 'kv_abc' }));
    setApiBase('__KV_API_BASE__');
    expect(await desktopLogin('a@b.de', 'pw', 'x')).toEqual({ kind: 'unreachable' });
    expect(requests).toEqual([]);
  });
});

describe('the login texts', () => {
  it.each([
    [{ kind: 'refused', error: 'invalid-credentials' }, 'E-Mail oder Passwort stimmt nicht.'],
    [
      { kind: 'refused', error: 'email-not-verified' },
      'Bitte bestätige zuerst deine E-Mail-Adresse (Link in der Willkommens-Mail).',
    ],
    [{ kind: 'refused', error: 'rate-limited' }, 'Anmeldung nicht möglich. Versuch es gleich noch einmal.'],
    [{ kind: 'refused', error: null }, 'Anmeldung nicht möglich. Versuch es gleich noch einmal.'],
    [{ kind: 'unreachable' }, 'Keine Verbindung zum Kestavion-Server. Prüf deine Internet-Verbindung.'],
  ] as const)('%j', (reply, text) => {
    expect(loginErrorText(reply as Exclude<LoginReply, { kind: 'key' }>)).toBe(text);
  });

  it('names the device with the date without leading zeros', () => {
    expect(deviceName(new Date(2026, 2, 5, 9, 30))).toBe('Kestavion Desktop (5.3.2026)');
    expect(deviceName(new Date(2026, 11, 24))).toBe('Kestavion Desktop (24.12.2026)');
    expect(deviceName(new Date(Number.NaN))).toBe('Kestavion Desktop');
  });

  it.each([
    ['client: sync not configured (404)', true],
    ['NotConfigured', true],
    ['client: not authenticated (401)', false],
  ])('%s is an account without a vault: %s', (text, expected) => {
    expect(isNotConfigured(text)).toBe(expected);
  });
});

describe('loadLoginStatus', () => {
  // Each row: the stored key, the server's answer, logged in or not, the commands called.
  it.each([
    ['no key: no request', null, null, false, ['get_kestavion_api_key']],
    ['a blank key: no request', '  ', null, false, ['get_kestavion_api_key']],
    ['a refused key is cleared', 'kv_old', () => json({ error: 'unauthorized' }, 401), false, ['get_kestavion_api_key', 'set_kestavion_api_key']],
    ['an accepted key', 'kv_ok', () => json({ user: {} }), true, ['get_kestavion_api_key', 'refresh_voxtral']],
    ['a server error keeps the key', 'kv_ok', () => new Response('x', { status: 500 }), true, ['get_kestavion_api_key', 'refresh_voxtral']],
    [
      'no answer keeps the key',
      'kv_ok',
      () => {
        throw new TypeError('Failed to fetch');
      },
      true,
      ['get_kestavion_api_key', 'refresh_voxtral'],
    ],
  ] as const)('%s', async (_name, key, answer, loggedIn, commands) => {
    fake.answer('get_kestavion_api_key', () => key);
    fake.answer('set_kestavion_api_key', () => null);
    fake.answer('refresh_voxtral', () => null);
    const requests = serve(answer ?? (() => json({})));
    expect(await loadLoginStatus()).toBe(loggedIn);
    expect(fake.calls.map((c) => c.cmd)).toEqual(commands);
    expect(requests.length).toBe(answer ? 1 : 0);
    if (answer) {
      expect(requests[0].url).toBe(`${API}/account/me`);
      expect(requests[0].init.headers).toEqual({ Authorization: `Bearer ${key}` });
    }
    if ((commands as readonly string[]).includes('set_kestavion_api_key')) expect(fake.calls[1].args).toEqual({ key: '' });
  });

  it('logs out on 401 even when clearing the key fails, and when the key cannot be read', async () => {
    fake.answer('get_kestavion_api_key', () => 'kv_old');
    fake.answer('set_kestavion_api_key', () => {
      throw new Error('Konfiguration schreiben fehlgeschlagen: voll');
    });
    serve(() => json({}, 401));
    expect(await loadLoginStatus()).toBe(false);

    fake.answer('get_kestavion_api_key', () => {
      throw new Error('Keine Verbindung zum Programm');
    });
    expect(await loadLoginStatus()).toBe(false);
  });

  it('counts a failed onboarding read as done', async () => {
    fake.answer('get_onboarding_complete', () => {
      throw new Error('Keine Verbindung zum Programm');
    });
    expect(await loadOnboardingStatus()).toBe(true);
    fake.answer('get_onboarding_complete', () => false);
    expect(await loadOnboardingStatus()).toBe(false);
  });
});
