// Small wrappers around the service's REST routes; every call answers
// {ok, status, data} instead of throwing.

export async function request(method, path, { query, json } = {}) {
  let url = path;
  if (query) {
    const params = new URLSearchParams();
    // An array is a repeated parameter ("serial=A&serial=B").
    for (const [k, v] of Object.entries(query)) {
      if (Array.isArray(v)) for (const item of v) params.append(k, String(item));
      else params.set(k, String(v));
    }
    url += `?${params}`;
  }
  const init = { method, cache: 'no-store' };
  if (json !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(json);
  }
  try {
    const res = await fetch(url, init);
    const type = res.headers.get('content-type') ?? '';
    const data = type.includes('application/json') ? await res.json().catch(() => null) : await res.blob();
    return { ok: res.ok && data?.ok !== false, status: res.status, data };
  } catch (e) {
    return { ok: false, status: 0, data: { error: String(e?.message ?? e) } };
  }
}

export const get = (path, opts) => request('GET', path, opts);
export const post = (path, opts) => request('POST', path, opts);
export const del = (path, opts) => request('DELETE', path, opts);

export const devicePath = (serial, action) => `/api/devices/${encodeURIComponent(serial)}/${action}`;

export function errorText(result) {
  return result.data?.error ?? (result.status ? `errore ${result.status}` : 'servizio non raggiungibile');
}
