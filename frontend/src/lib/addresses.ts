// The addresses of the service that the pages use: the API server, the customer portal and the
// maker's web site. The program fills them into the served page (meta elements named below, see
// kestavion-shell/PROTOCOL.md), from the same settings that its content policy admits, so the pages
// reach the very server the program talks to. A page not served by the program has none.

const PLACEHOLDER = /^__KV_[A-Z_]+__$/;

function meta(name: string): string | null {
  const value = document.querySelector(`meta[name="${name}"]`)?.getAttribute('content')?.trim() ?? '';
  return value === '' || PLACEHOLDER.test(value) ? null : value;
}

// The base with the path appended, without a doubled "/".
function under(base: string | null, path: string): string | null {
  return base === null ? null : base.replace(/\/+$/, '') + path;
}

// The API server's address plus `path` ("/auth/desktop-login"); null without an address.
export const apiUrl = (path: string) => under(meta('kv-api-base'), path);

// A page of the customer portal ("" for its start page).
export const portalUrl = (path = '') => under(meta('kv-portal-url'), path);

// A page of the maker's public web site ("" for its start page).
export const websiteUrl = (path = '') => under(meta('kv-website-url'), path);
