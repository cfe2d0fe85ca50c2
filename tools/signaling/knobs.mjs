// Failure knobs of the signaling service: what tests turn to make the service misbehave.
// Three kinds of state live here: answer overrides per endpoint, the pong rule, and relay rules
// per message type. Overrides and relay rules may carry `times` (apply to that many requests or
// messages, then lift themselves); without it they hold until cleared or reset. Filters
// ({room, role}) select sockets; an absent field matches any value.

export const ENDPOINTS = ['turn-credentials', 'register', 'room-status', 'health', 'ws'];

const OVERRIDE_FIELDS = new Set(['status', 'body', 'contentType', 'delayMs', 'destroy', 'stall', 'closeCode', 'closeReason', 'times']);
const RELAY_FIELDS = new Set(['drop', 'delayMs', 'from', 'room', 'times']);
const FILTER_FIELDS = new Set(['room', 'role']);

function checkFields(what, value, allowed) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new TypeError(`${what} must be an object`);
  }
  for (const key of Object.keys(value)) {
    if (!allowed.has(key)) throw new TypeError(`${what}: unknown field "${key}"`);
  }
}

function checkCount(what, n) {
  if (n !== undefined && !(Number.isInteger(n) && n > 0)) {
    throw new TypeError(`${what} must be a positive integer`);
  }
}

function checkDelay(what, ms) {
  if (ms !== undefined && !(Number.isFinite(ms) && ms >= 0)) {
    throw new TypeError(`${what} must be a non-negative number of milliseconds`);
  }
}

export function filterMatches(filter, member) {
  if (filter === true) return true;
  if (!filter) return false;
  return (filter.room === undefined || filter.room === member.room)
    && (filter.role === undefined || filter.role === member.role);
}

export class Knobs {
  // endpoint -> {status?, body?, contentType?, delayMs?, destroy?, stall?, closeCode?, closeReason?, times?}
  #http = new Map();
  // false, true (every socket) or a {room, role} filter of the sockets that get no pongs
  #withheldPongs = false;
  // message type -> {drop?, delayMs?, from?, room?, times?}
  #relays = new Map();
  #closer;

  // closer(filter, code, reason) closes the matching sockets and returns how many it closed.
  constructor(closer) {
    this.#closer = closer;
  }

  // Overrides the answer of one endpoint; null lifts the override.
  //   status, body (object -> JSON, string -> sent as is), contentType: the answer instead of
  //     the real one (status alone keeps the real body);
  //   delayMs: wait before answering (also before the real answer);
  //   destroy: drop the connection without an answer (a network error for the page);
  //   stall: send the head and the body but its last byte, then hold the connection open until
  //     the caller lets go (the journal then records an "http-cut" entry);
  //   for "ws" only: status refuses the handshake; closeCode/closeReason accept it and then
  //     close the socket at once (1006 drops it without a close frame).
  setHttp(endpoint, override) {
    if (!ENDPOINTS.includes(endpoint)) throw new TypeError(`unknown endpoint "${endpoint}"`);
    if (override === null) {
      this.#http.delete(endpoint);
      return;
    }
    checkFields(`override of ${endpoint}`, override, OVERRIDE_FIELDS);
    checkCount('times', override.times);
    checkDelay('delayMs', override.delayMs);
    if (override.status !== undefined && !(Number.isInteger(override.status) && override.status >= 100 && override.status <= 599)) {
      throw new TypeError('status must be an HTTP status code');
    }
    if ((override.closeCode !== undefined || override.closeReason !== undefined) && endpoint !== 'ws') {
      throw new TypeError('closeCode applies to the "ws" endpoint only');
    }
    if (override.stall && endpoint === 'ws') throw new TypeError('stall applies to the HTTP endpoints only');
    this.#http.set(endpoint, { ...override });
  }

  // The override for one request to `endpoint`, or null; counts the use against `times`.
  takeHttp(endpoint) {
    const o = this.#http.get(endpoint);
    if (!o) return null;
    if (o.times !== undefined && --o.times === 0) this.#http.delete(endpoint);
    return o;
  }

  // true: no socket gets pongs; a {room, role} filter: the matching sockets get none;
  // false: every ping is answered again.
  withholdPongs(filter = true) {
    if (filter !== true && filter !== false) checkFields('pong filter', filter, FILTER_FIELDS);
    this.#withheldPongs = filter;
  }

  pongWithheld(member) {
    return filterMatches(this.#withheldPongs, member);
  }

  // Rule for relaying messages of one type; null lifts it.
  //   drop: the message reaches nobody; delayMs: it is relayed that much later (to the members
  //   present then); from ("host" | "controller") and room restrict the rule to such senders.
  setRelay(type, rule) {
    if (typeof type !== 'string' || type === '') throw new TypeError('relay rules are keyed by message type');
    if (rule === null) {
      this.#relays.delete(type);
      return;
    }
    checkFields(`relay rule for ${type}`, rule, RELAY_FIELDS);
    checkCount('times', rule.times);
    checkDelay('delayMs', rule.delayMs);
    if (!rule.drop && rule.delayMs === undefined) throw new TypeError('a relay rule needs drop or delayMs');
    this.#relays.set(type, { ...rule });
  }

  // The rule that applies to a message of `type` from `sender`, or null; counts the use.
  takeRelay(type, sender) {
    const r = this.#relays.get(type);
    if (!r) return null;
    if (!filterMatches({ room: r.room, role: r.from }, sender)) return null;
    if (r.times !== undefined && --r.times === 0) this.#relays.delete(type);
    return r;
  }

  // Closes the open sockets that match {room, role} (all when the filter is empty) with `code`
  // (1006: dropped without a close frame). Returns how many were closed.
  closeSockets(filter = {}, code = 1000, reason = '') {
    checkFields('close filter', filter, FILTER_FIELDS);
    if (!(code === 1006 || code === 1000 || (code >= 1001 && code <= 1014 && code !== 1004 && code !== 1005)
          || (code >= 3000 && code <= 4999))) {
      throw new TypeError(`close code ${code} cannot be sent`);
    }
    return this.#closer(filter, code, String(reason));
  }

  // Takes a JSON description of knobs (as the control endpoint receives it) and applies it:
  // {http: {endpoint: override | null}, withholdPongs: bool | filter, relay: {type: rule | null}}.
  apply(desc) {
    checkFields('knobs', desc, new Set(['http', 'withholdPongs', 'relay']));
    for (const [endpoint, o] of Object.entries(desc.http ?? {})) this.setHttp(endpoint, o);
    if (desc.withholdPongs !== undefined) this.withholdPongs(desc.withholdPongs);
    for (const [type, r] of Object.entries(desc.relay ?? {})) this.setRelay(type, r);
  }

  snapshot() {
    return {
      http: Object.fromEntries([...this.#http].map(([k, v]) => [k, { ...v }])),
      withholdPongs: this.#withheldPongs,
      relay: Object.fromEntries([...this.#relays].map(([k, v]) => [k, { ...v }])),
    };
  }

  reset() {
    this.#http.clear();
    this.#withheldPongs = false;
    this.#relays.clear();
  }
}
