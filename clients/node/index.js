'use strict';
// The public API: check, create, restore, withRoute and recover, and
// capture (lib/capture.js), which streams the system's sound. Every call
// runs the tool once (create perhaps again, while an earlier aggregate's UID
// is still taken) and waits for it to end. create() takes the machine's route
// lock (lib/lock.js) and holds it until restore() or the end of the process;
// with a state file, it keeps a record of what a crash would leave behind,
// so that recover() can settle it once the lock is free. Beside the lock, a
// record of the route's owner (lib/owner.js) keeps a second caller off a
// live route when the lock's file was removed or replaced.

const { isMainThread } = require('node:worker_threads');

const { capture } = require('./lib/capture');
const { LoopwireError, failure } = require('./lib/errors');
const { lockPath, takeLock, releaseLock, lockStillThere } = require('./lib/lock');
const { claimOwner, ownsRoute, dropOwner } = require('./lib/owner');
const { restoreArguments } = require('./lib/protocol');
const state = require('./lib/state');
const tool = require('./lib/tool');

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
// has passed; the last failure is the one it rejects with.
async function createRetrying(config) {
  const deadline = Date.now() + config.createRetryMs;
  for (let pause = 100; ; pause *= 2) {
    try {
      return await runTool('create', [], config);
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
// state file, before a tool was started; LOCK_LOST comes before one.
const settledBy = (error) => !(error instanceof LoopwireError) ||
  ['BLACKHOLE_NOT_FOUND', 'NO_DEFAULT_OUTPUT', 'CREATE_FAILED', 'USAGE', 'SPAWN_FAILED', 'LOCK_LOST'].includes(error.code);

// Saves the record each time it is asked, one save after another.
function recorder(stateFile, record) {
  let last = Promise.resolve();
  return () => {
    last = last.catch(() => {}).then(() => state.saveState(stateFile, record));
    return last;
  };
}

// The route locks this process holds, by path, kept on the process itself
// so that every copy of the module in its main thread finds them: taken by
// create(), let go by restore(), by a create() that fails, or by the end of
// the process, and by nothing else. Each entry is { lock, creating,
// restoring }: the promise of its create() while that is in flight, and of
// the restore() that every restore() of the process joins meanwhile. A
// restore() of a route this process did not make holds an entry of its own
// for as long as it runs.
const ROUTE_LOCKS = Symbol.for('loopwire.routeLock');
function holding() {
  if (!(process[ROUTE_LOCKS] instanceof Map)) {
    Object.defineProperty(process, ROUTE_LOCKS, { value: new Map(), configurable: false, enumerable: false });
  }
  return process[ROUTE_LOCKS];
}

// A lock held as long as a route is: looked at once an hour (refreshing a
// file of its own), on a timer that keeps no process alive.
const LOCK_CHECK_MS = 3600 * 1000;

const lockLost = (command, file, cause) => failure(command, 'LOCK_LOST', `the route lock ${file} was removed or ` +
  'replaced, and another holds the one at its path now: no more is done to the route without it', { path: file, cause });

// Whether this process still holds the route: undefined when the file at
// the lock's path is the one it locked (or could be taken again) and the
// route's owner record is its own (made again where it was removed), or the
// LOCK_LOST error that says why not. One look at a time for each lock.
function keepLock(lock, command, env) {
  const look = async () => {
    if (!(await lockStillThere(lock))) {
      try {
        const again = await takeLock(env, command);
        const old = { fd: lock.fd };
        Object.assign(lock, again);
        await releaseLock(old);
      } catch (error) {
        return lockLost(command, lock.file, error);
      }
    }
    try {
      await claimOwner(command, lock.file);
    } catch (error) {
      return lockLost(command, lock.file, error);
    }
    return undefined;
  };
  lock.looking = (lock.looking ?? Promise.resolve()).catch(() => {}).then(look);
  return lock.looking;
}

// Every tool run under the lock makes sure first that the lock is still
// this process's, and is not run when it is not.
async function runTool(command, args, config, started) {
  if (config.lock !== undefined) {
    const lost = await keepLock(config.lock, command, config.env);
    if (lost !== undefined) throw lost;
  }
  return tool.runTool(command, args, config, started);
}

async function letGo(file, entry) {
  if (holding().get(file) === entry) holding().delete(file);
  if (entry.lock === undefined) return;
  clearInterval(entry.lock.timer);
  await dropOwner(entry.lock.file);
  await releaseLock(entry.lock);
}

// A record whose owner is another caller that may still be running. One
// written under the route lock is let be too while its owner lives: the
// lock's file may have been removed or replaced under it.
const liveOwner = (found) => found !== undefined && state.heldByAnother(found.owner);

// Node closes a worker's descriptors when it ends, and the route lock would
// go with them while the route stays up.
const inWorker = (command) => failure(command, 'WORKER_THREAD',
  `call ${command}() from the main thread: the route lock is held by a descriptor, which Node closes when a worker ends`);

async function create(options) {
  if (!isMainThread) throw inWorker('create');
  const config = settings(options);
  const file = lockPath(config.env);
  if (holding().has(file)) {
    throw failure('create', 'BUSY', `this process holds the route already (the lock ${file}): restore it first`, { path: file });
  }
  const entry = { lock: undefined, creating: undefined, restoring: undefined };
  holding().set(file, entry);
  const work = (async () => {
    try {
      entry.lock = await takeLock(config.env, 'create');
      await claimOwner('create', entry.lock.file);
      const route = await createUnderLock({ ...config, lock: entry.lock });
      const warnIfLost = (lost) => lost !== undefined && process.emitWarning(lost);
      entry.lock.timer = setInterval(() => keepLock(entry.lock, 'create', config.env).then(warnIfLost), LOCK_CHECK_MS).unref();
      return route;
    } catch (error) {
      // What a failed create left on record stays for recover().
      await letGo(file, entry);
      throw error;
    }
  })();
  entry.creating = work.then(() => {}, () => {});
  try {
    return await work;
  } finally {
    entry.creating = undefined;
  }
}

async function createUnderLock(config) {
  const { stateFile } = config;
  if (stateFile === undefined) return createRetrying(config);
  // Nothing has changed yet when the file cannot be used, or is a live
  // caller's of an older client.
  const found = await state.readState(stateFile);
  if (liveOwner(found)) {
    throw failure('create', 'BUSY', `the state file ${stateFile} is in use by another caller (pid ${found.owner.pid})`,
      { path: stateFile, pid: found.owner.pid });
  }
  await state.removeLeftovers(stateFile);
  // A route that was never restored names the user's original output: it is
  // kept through this create, and in the route it gives.
  const record = { owner: state.self(), routeLock: true, creating: { startedAt: Date.now(), boundMs: config.boundMs } };
  const original = found && (found.route ?? found.creating).originalOutputID;
  if (original !== undefined) record.creating.originalOutputID = original;
  const save = recorder(stateFile, record);
  await save();
  // An older client's dead caller may have left a tool running.
  if (found !== undefined && !found.underLock && found.creating !== undefined) {
    await waitForTools(found.owner, found.creating, config);
  }
  let route;
  try {
    route = await createRetrying(config);
  } catch (error) {
    // After a time-out, a crash or a reply out of protocol the route is
    // unknown: the record stays for recover(). Otherwise the file gets back
    // what it held before.
    if (settledBy(error)) {
      if (found !== undefined) await state.saveState(stateFile, found.raw).catch(() => {});
      else await state.removeState(stateFile).catch(() => {});
    }
    throw error;
  }
  if (original !== undefined) route = { ...route, originalOutputID: original };
  try {
    await state.saveState(stateFile, { owner: state.self(), routeLock: true, route });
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

// Puts the output back. The route lock is this process's when its create()
// took it, and is let go of once the route is gone; otherwise restore takes
// it for its run, and rejects with BUSY while another caller holds it, or
// the route's owner record names another that is running. A restore() while
// another of this process's runs waits for it and settles as it does.
async function restore(route, options) {
  const args = restoreArguments(route);
  const config = settings(options);
  const file = lockPath(config.env);
  // A create() of this process's in flight settles first: the route given
  // is then restored as if after it.
  let entry = holding().get(file);
  if (entry !== undefined && entry.creating !== undefined) {
    await entry.creating;
    entry = holding().get(file);
  }
  if (entry === undefined) {
    entry = { lock: undefined, creating: undefined, restoring: undefined };
    holding().set(file, entry);
  }
  if (entry.restoring === undefined) {
    entry.restoring = restoreHeld(entry, file, route, args, config).finally(() => { entry.restoring = undefined; });
  }
  return entry.restoring;
}

async function restoreHeld(entry, file, route, args, config) {
  const { stateFile } = config;
  const borrowed = entry.lock === undefined;
  try {
    if (borrowed) {
      entry.lock = await takeLock(config.env, 'restore');
      await claimOwner('restore', entry.lock.file);
    }
    // A file that holds no record of ours is left as it is. The user's output
    // comes first: a record that cannot be removed afterwards rejects then,
    // with the route already gone.
    const mine = stateFile !== undefined && isOwnRoute(await state.readClientRecord(stateFile), route);
    // Without the lock, a route is this process's to restore only while the
    // owner record says it is its own.
    const lost = await keepLock(entry.lock, 'restore', config.env);
    if (lost !== undefined) {
      if (!(await ownsRoute(entry.lock.file))) {
        await letGo(file, entry);
        throw lost;
      }
      process.emitWarning(lost);
    }
    await tool.runTool('restore', args, { ...config, lock: entry.lock });
    if (mine) await state.removeState(stateFile, (now) => isOwnRoute(now, route));
  } catch (error) {
    // A route of this process's own that may still be up stays its own.
    if (borrowed) await letGo(file, entry);
    throw error;
  }
  await letGo(file, entry);
}

// Runs fn with the route in place, and restores it on the way out, whether
// fn resolves or throws. The default output is the aggregate only when the
// route's outputSet is true. A restore that fails after fn threw leaves the
// route, and the lock, with the caller: fn's error carries `restoreError`
// and `route`, so that the caller can restore it again.
async function withRoute(fn, options) {
  if (typeof fn !== 'function') throw new TypeError('fn must be a function');
  if (!isMainThread) throw inWorker('withRoute');
  const route = await create(options);
  let result;
  try {
    result = await fn(route);
  } catch (error) {
    const restoreError = await restore(route, options).then(() => undefined, (e) => e);
    if (restoreError === undefined) throw error;
    if (error !== null && (typeof error === 'object' || typeof error === 'function')) {
      throw Object.assign(error, { restoreError, route });
    }
    throw Object.assign(failure('withRoute', 'RESTORE_FAILED', `fn threw ${String(error)}, and the route could not be restored: ` +
      `${restoreError.message}`, { cause: error }), { restoreError, route });
  }
  await restore(route, options);
  return result;
}

// Waits for the tools of an older client's dead caller's create in flight:
// no longer than the record's bound, nor than a create of this caller's
// could take, and for the whole bound while an attempt's tool may have
// started without its pid on record; pids of another boot are no one's.
// Tools of a caller that held the route lock held it too, so they have all
// ended once the lock is taken.
async function waitForTools(owner, creating, config) {
  if (creating.toolPids === undefined) return;
  const until = Math.min(creating.startedAt + creating.boundMs, Date.now() + config.boundMs);
  const sameBoot = owner === undefined || owner.boot === undefined || state.sameBoot(owner.boot);
  const unrecorded = creating.attempts > creating.toolPids.length;
  while (sameBoot && Date.now() < until && (unrecorded || creating.toolPids.some(state.pidAlive))) await sleep(50);
}

// A create that was in flight when its caller died: puts the original
// output back, by restore alone when the record knows it (the tool finds its
// aggregate by UID), or by the tool's own choice of the real output, create
// and then restore with its reply.
async function settleCreate(found, config) {
  if (!found.underLock) await waitForTools(found.owner, found.creating, config);
  if (found.creating.originalOutputID !== undefined) {
    await runTool('restore', [String(found.creating.originalOutputID)], config);
    return;
  }
  const route = await createRetrying(config);
  await runTool('restore', restoreArguments(route), config);
}

// The route lock for recover(), or undefined when another holds it. While
// the record's owner has ended but the lock is held, what holds it is a tool
// that caller left running: its run ends within a create's bound, which is
// waited out. The pid only decides whether to wait, never what is torn down.
async function lockForRecover(config, stateFile) {
  const until = Date.now() + config.boundMs;
  for (;;) {
    try {
      return await takeLock(config.env, 'recover');
    } catch (error) {
      if (!(error instanceof LoopwireError && error.code === 'BUSY')) throw error;
    }
    // Read again each time: another caller may have settled it, or made it
    // its own, meanwhile.
    const found = await state.readClientRecord(stateFile).catch(() => undefined);
    const ownerEnded = found !== undefined && found.owner !== undefined && !state.pidAlive(found.owner.pid);
    if (!ownerEnded || Date.now() >= until) return undefined;
    await sleep(50);
  }
}

// Settles the record of a caller that is gone, holding the route lock while
// it does. Returns false, and changes nothing, when another holds the lock
// (this process's own route included), the route's owner record names
// another caller that is running, or so does the state file's record.
async function recover(options) {
  const config = settings(options);
  const { stateFile } = config;
  if (stateFile === undefined) throw new TypeError('options.stateFile must be a path');
  if (holding().has(lockPath(config.env))) return false;
  const lock = await lockForRecover(config, stateFile);
  if (lock === undefined) return false;
  try {
    try {
      await claimOwner('recover', lock.file);
    } catch (error) {
      if (error instanceof LoopwireError && error.code === 'BUSY') return false;
      throw error;
    }
    await state.removeLeftovers(stateFile);
    const found = await state.readState(stateFile);
    if (found === undefined || liveOwner(found)) return false;
    const locked = { ...config, lock };
    if (found.route) await runTool('restore', restoreArguments(found.route), locked);
    else await settleCreate(found, locked);
    await state.removeState(stateFile, () => true);
    return true;
  } finally {
    await dropOwner(lock.file);
    await releaseLock(lock);
  }
}

// The client's own version, which is the tool's it ships with.
const { version } = require('./package.json');

const loopwire = { check, create, restore, withRoute, recover, capture, LoopwireError, version };
// `import loopwire from 'loopwire'` in code compiled to CommonJS reads `.default`.
loopwire.default = loopwire;
module.exports = loopwire;
