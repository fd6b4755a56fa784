'use strict';
// The public API: check, create, restore, withRoute and recover. Every call
// runs the tool once (create perhaps again, while an earlier aggregate's UID
// is still taken) and waits for it to end; with a state file, it keeps a
// record of what a crash would leave behind, so that recover() can settle it.

const { LoopwireError, failure } = require('./lib/errors');
const { restoreArguments } = require('./lib/protocol');
const state = require('./lib/state');
const { runTool } = require('./lib/tool');

const DEFAULT_TIMEOUT_MS = 10000;
const MAX_TIMER_MS = 2 ** 31 - 1;
// How long create() goes on retrying an aggregate UID that is still taken.
const DEFAULT_CREATE_RETRY_MS = 2000;
// kAudioHardwareIllegalOperationError ('nope'): on a Mac, what creating the
// aggregate answers while an earlier one's destruction has not finished.
const STATUS_NOPE = 1852797029;

function settings(options = {}) {
  if (options === null || typeof options !== 'object') throw new TypeError('options must be an object');
  const timeoutMs = options.timeoutMs ?? DEFAULT_TIMEOUT_MS;
  // Node's timers take at most 2^31 - 1 ms; a longer one fires at once.
  if (!(Number.isFinite(timeoutMs) && timeoutMs > 0 && timeoutMs <= MAX_TIMER_MS)) {
    throw new TypeError(`options.timeoutMs must be a positive number of at most ${MAX_TIMER_MS}`);
  }
  const createRetryMs = options.createRetryMs ?? DEFAULT_CREATE_RETRY_MS;
  if (!(Number.isFinite(createRetryMs) && createRetryMs >= 0 && createRetryMs <= MAX_TIMER_MS)) {
    throw new TypeError(`options.createRetryMs must be a number from 0 to ${MAX_TIMER_MS}`);
  }
  if (options.stateFile !== undefined && (typeof options.stateFile !== 'string' || options.stateFile === '')) {
    throw new TypeError('options.stateFile must be a path');
  }
  return {
    binary: options.binary,
    timeoutMs,
    createRetryMs,
    // The longest a create of this caller's can take: its last attempt
    // starts at most createRetryMs in, and may take timeoutMs.
    boundMs: timeoutMs + createRetryMs,
    env: { ...process.env, ...options.env },
    stateFile: options.stateFile,
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function check(options) {
  return runTool('check', [], settings(options));
}

// Runs create, again after a short pause while the audio system answers
// 'nope' (an earlier aggregate's UID is still taken), until createRetryMs
// has passed; the last failure is the one it rejects with. `beforeAttempt`
// runs before each start of the tool, `started` after it.
async function createRetrying(config, { beforeAttempt = async () => {}, started } = {}) {
  const deadline = Date.now() + config.createRetryMs;
  for (let pause = 100; ; pause *= 2) {
    await beforeAttempt();
    try {
      return await runTool('create', [], config, started);
    } catch (error) {
      const taken = error instanceof LoopwireError && error.code === 'CREATE_FAILED' && error.status === STATUS_NOPE;
      const left = deadline - Date.now();
      if (!taken || left <= 0) throw error;
      await sleep(Math.min(pause, left));
    }
  }
}

// The failures after which nothing of the route has changed, or nothing
// that restore could undo. Errors that are no LoopwireError come from the
// state file, before a tool was started.
const settledBy = (error) => !(error instanceof LoopwireError) ||
  ['BLACKHOLE_NOT_FOUND', 'NO_DEFAULT_OUTPUT', 'CREATE_FAILED', 'USAGE', 'SPAWN_FAILED'].includes(error.code);

// Saves the record each time it is asked, one save after another.
function recorder(stateFile, record) {
  let last = Promise.resolve();
  return () => {
    last = last.catch(() => {}).then(() => state.saveState(stateFile, record));
    return last;
  };
}

async function create(options) {
  const config = settings(options);
  const { stateFile } = config;
  if (stateFile === undefined) return createRetrying(config);
  // Nothing has changed yet when the file cannot be used, or is another
  // running caller's. Read, checked and claimed under the lock, so that of
  // two callers at once one finds the other's record.
  const record = { owner: state.self() };
  const save = recorder(stateFile, record);
  const earlier = await state.withLock(stateFile, async () => {
    const found = await state.readState(stateFile);
    if (found !== undefined && state.heldByAnother(found.owner)) {
      throw failure('create', 'BUSY', `the state file ${stateFile} is in use by another caller (pid ${found.owner.pid})`,
        { path: stateFile });
    }
    await state.removeLeftovers(stateFile);
    // A route that was never restored names the user's original output: it
    // is kept through this create, and in the route it gives. A dead
    // caller's create in flight hands on its tools, so that a crash of this
    // caller still waits for them.
    const dead = found?.creating;
    record.creating = { startedAt: Date.now(), boundMs: config.boundMs, attempts: dead?.attempts ?? 0,
      toolPids: [...(dead?.toolPids ?? [])] };
    const original = found && (found.route ?? found.creating).originalOutputID;
    if (original !== undefined) record.creating.originalOutputID = original;
    await save();
    return found;
  });
  const { creating } = record;
  const known = creating.originalOutputID;
  // A dead caller's tool may still be running: it goes first.
  if (earlier !== undefined && earlier.creating !== undefined) await waitForTools(earlier.owner, earlier.creating, config);
  const hooks = {
    // Each attempt is on record before its tool starts, so recover() knows
    // to wait for a tool whose pid never reached the file.
    beforeAttempt: async () => {
      creating.attempts += 1;
      await save();
    },
    started: (child) => {
      creating.toolPids.push(child.pid);
      save().catch(() => {});
    },
  };
  let route;
  try {
    route = await createRetrying(config, hooks);
  } catch (error) {
    await save().catch(() => {});
    // After a time-out, a crash or a reply out of protocol the route is
    // unknown: the record stays for recover(). Otherwise the file gets back
    // what it held before.
    if (settledBy(error)) {
      if (earlier !== undefined) await state.saveState(stateFile, earlier.raw).catch(() => {});
      else await state.removeState(stateFile).catch(() => {});
    }
    throw error;
  }
  await save().catch(() => {});
  if (known !== undefined) route = { ...route, originalOutputID: known };
  try {
    await state.saveState(stateFile, { owner: state.self(), route });
  } catch (error) {
    // Without a saved route a crash could not be undone: undo it now.
    await runTool('restore', restoreArguments(route), config).catch(() => {});
    await state.removeState(stateFile).catch(() => {});
    throw error;
  }
  return route;
}

// A state file that a bare route of the client's first version left, for
// this very route, counts as this caller's.
const isOwnRoute = (found, route) => found !== undefined && (state.isOurs(found.owner) ||
  (found.owner === undefined && found.route !== undefined && found.route.originalOutputID === route.originalOutputID &&
    (found.route.deviceID ?? null) === (route.deviceID ?? null)));

async function restore(route, options) {
  const args = restoreArguments(route);
  const config = settings(options);
  const { stateFile } = config;
  // A file that holds no record of ours is left as it is. The user's output
  // comes first: a record that cannot be removed afterwards rejects then,
  // with the route already gone.
  const own = stateFile !== undefined && isOwnRoute(await state.readClientRecord(stateFile), route);
  await runTool('restore', args, config);
  if (own) await state.removeState(stateFile, (now) => isOwnRoute(now, route));
}

// Runs fn with the route in place, and restores it on the way out, whether
// fn resolves or throws. The default output is the aggregate only when the
// route's outputSet is true.
async function withRoute(fn, options) {
  if (typeof fn !== 'function') throw new TypeError('fn must be a function');
  const route = await create(options);
  let result;
  try {
    result = await fn(route);
  } catch (error) {
    await restore(route, options).catch(() => {});  // the state file stays for recover() if this fails
    throw error;
  }
  await restore(route, options);
  return result;
}

// Waits for the tools of a dead caller's create in flight (see settleCreate).
async function waitForTools(owner, creating, config) {
  const until = Math.min(creating.startedAt + creating.boundMs, Date.now() + config.boundMs);
  const sameBoot = owner === undefined || owner.boot === undefined || state.sameBoot(owner.boot);
  const unrecorded = creating.attempts > creating.toolPids.length;
  while (sameBoot && Date.now() < until && (unrecorded || creating.toolPids.some(state.pidAlive))) await sleep(50);
}

// A create that was in flight when its caller died. Waits for the tools the
// dead caller started (no longer than the record's bound, nor than a create
// of this caller's could take), and for the whole bound while an attempt's
// tool may have started without its pid on record; pids of another boot
// are no one's. Then puts the original output back: by restore alone when
// the record knows it (the tool finds its aggregate by UID), or by the
// tool's own choice of the real output, create and then restore with its
// reply.
async function settleCreate(owner, creating, config) {
  await waitForTools(owner, creating, config);
  if (creating.originalOutputID !== undefined) {
    await runTool('restore', [String(creating.originalOutputID)], config);
    return;
  }
  const route = await createRetrying(config);
  await runTool('restore', restoreArguments(route), config);
}

async function recover(options) {
  const config = settings(options);
  const { stateFile } = config;
  if (stateFile === undefined) throw new TypeError('options.stateFile must be a path');
  // Read, checked and taken over under the lock: a second instance
  // recovering at the same time then finds a live owner and leaves it alone.
  const found = await state.withLock(stateFile, async () => {
    await state.removeLeftovers(stateFile);
    const record = await state.readState(stateFile);
    // A record of a caller that is still running is its own business.
    if (record === undefined || state.heldByAnother(record.owner)) return undefined;
    if (!state.isOurs(record.owner)) {
      await state.saveState(stateFile, record.route ? { owner: state.self(), route: record.route }
        : { owner: state.self(), creating: record.creating });
    }
    return record;
  });
  if (found === undefined) return false;
  if (found.route) await runTool('restore', restoreArguments(found.route), config);
  else await settleCreate(found.owner, found.creating, config);
  await state.removeState(stateFile);
  return true;
}

const loopwire = { check, create, restore, withRoute, recover, LoopwireError };
// `import loopwire from 'loopwire'` in code compiled to CommonJS reads `.default`.
loopwire.default = loopwire;
module.exports = loopwire;
