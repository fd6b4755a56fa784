'use strict';
// Runs the loopwire tool and turns its one reply line into a value or a
// LoopwireError. Every call spawns the tool once, with an argument list and
// never a shell, and waits for it to end.

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs/promises');
const path = require('node:path');

const DEFAULT_TIMEOUT_MS = 10000;
// How long create() goes on retrying an aggregate UID that is still taken.
const DEFAULT_CREATE_RETRY_MS = 2000;
// No reply line is longer than a few hundred bytes; past this much output
// the tool is not answering by the protocol.
const MAX_OUTPUT_BYTES = 64 * 1024;
const MAX_DEVICE_ID = 0xffffffff;
// kAudioHardwareIllegalOperationError ('nope'): on a Mac, what creating the
// aggregate answers while an earlier one's destruction has not finished.
const STATUS_NOPE = 1852797029;

class LoopwireError extends Error {
  constructor(code, message, details = {}) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.name = 'LoopwireError';
    this.code = code;
    if (details.status !== undefined) this.status = details.status;
    this.reply = details.reply;
    this.exitCode = details.exitCode ?? null;
    this.signal = details.signal ?? null;
    this.stderr = details.stderr ?? '';
  }
}

// Every LoopwireError is made here: `what` is the command, or the state file.
const failure = (what, code, why, details) => new LoopwireError(code, `loopwire ${what}: ${why}`, details);

const isDeviceID = (value) => Number.isInteger(value) && value >= 0 && value <= MAX_DEVICE_ID;
const isBoolean = (value) => typeof value === 'boolean';
const isString = (value) => typeof value === 'string';

// The protocol as two tables. The success reply of each command: its keys
// in order, and a test of each value.
const SUCCESS = {
  check: [['installed', isBoolean], ['deviceUID', isString], ['deviceName', isString]],
  create: [['deviceID', isDeviceID], ['originalOutputID', isDeviceID], ['blackholeUID', isString], ['outputSet', isBoolean]],
  restore: [['success', (value) => value === true]],
};

// The error replies of each command: the message (exact, or a pattern whose
// group is the audio system's status) and its code. The general usage reply
// can come from any command.
const GENERAL_USAGE = ['usage: loopwire check|create|restore', 'USAGE'];
const ERRORS = {
  check: [GENERAL_USAGE],
  create: [
    ['BlackHole not found', 'BLACKHOLE_NOT_FOUND'],
    ['no default output', 'NO_DEFAULT_OUTPUT'],
    [/^create failed \(status (-?[0-9]+)\)$/, 'CREATE_FAILED'],
    GENERAL_USAGE,
  ],
  restore: [['usage: loopwire restore <originalOutputID> [aggregateID]', 'USAGE'], GENERAL_USAGE],
};

// The code (and status) of an error reply's message, or undefined when the
// command never says that.
function errorOf(command, message) {
  for (const [said, code] of ERRORS[command]) {
    if (typeof said === 'string') {
      if (message === said) return { code };
      continue;
    }
    const matched = said.exec(message);
    if (!matched) continue;
    const status = Number(matched[1]);
    if (status >= -0x80000000 && status <= 0x7fffffff) return { code, status };
  }
  return undefined;
}

function hasKeys(object, keys) {
  const actual = Object.keys(object);
  return actual.length === keys.length && keys.every((key, i) => actual[i] === key);
}

// The reply of a run that ended with an exit status, checked against the
// protocol: one line, one object, the keys of one of the command's replies,
// and the exit status that goes with its kind.
function interpret(command, result) {
  const details = { exitCode: result.exitCode, signal: null, stderr: result.stderr };
  const bad = (why, reply) => failure(command, 'BAD_REPLY', why, { ...details, reply });
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(result.stdout);
  } catch {
    return bad('the reply is not UTF-8 text');
  }
  if (!text.endsWith('\n') || text.indexOf('\n') !== text.length - 1) {
    return bad('the tool did not answer with exactly one line');
  }
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    return bad('the reply is not JSON');
  }
  if (reply === null || typeof reply !== 'object' || Array.isArray(reply)) return bad('the reply is not a JSON object');

  if (hasKeys(reply, ['error'])) {
    if (typeof reply.error !== 'string') return bad('the error reply holds no message', reply);
    if (result.exitCode !== 1) return bad(`an error reply came with exit status ${result.exitCode}`, reply);
    const known = errorOf(command, reply.error);
    if (!known) return bad(`unexpected error reply "${reply.error}"`, reply);
    return failure(command, known.code, reply.error, { ...details, ...known, reply });
  }
  const shape = SUCCESS[command];
  if (!hasKeys(reply, shape.map(([key]) => key)) || !shape.every(([key, test]) => test(reply[key]))) {
    return bad('the reply is none of the command\'s replies', reply);
  }
  if (result.exitCode !== 0) return bad(`a success reply came with exit status ${result.exitCode}`, reply);
  return reply;
}

function settings(options = {}) {
  if (options === null || typeof options !== 'object') throw new TypeError('options must be an object');
  const timeoutMs = options.timeoutMs ?? DEFAULT_TIMEOUT_MS;
  if (!(Number.isFinite(timeoutMs) && timeoutMs > 0)) throw new TypeError('options.timeoutMs must be a positive number');
  const createRetryMs = options.createRetryMs ?? DEFAULT_CREATE_RETRY_MS;
  if (!(Number.isFinite(createRetryMs) && createRetryMs >= 0)) {
    throw new TypeError('options.createRetryMs must be a number of 0 or more');
  }
  return {
    binary: options.binary ?? (process.env.LOOPWIRE_BINARY || 'loopwire'),
    timeoutMs,
    createRetryMs,
    env: { ...process.env, ...options.env },
    stateFile: options.stateFile,
  };
}

// What is kept of one output stream: at most MAX_OUTPUT_BYTES, and whether
// more came.
function capped() {
  const chunks = [];
  let bytes = 0;
  return {
    overflowed: false,
    add(chunk) {
      const room = MAX_OUTPUT_BYTES - bytes;
      if (chunk.length > room) this.overflowed = true;
      if (room <= 0) return;
      const kept = chunk.length > room ? chunk.subarray(0, room) : chunk;
      chunks.push(kept);
      bytes += kept.length;
    },
    buffer: () => Buffer.concat(chunks),
  };
}

// Runs the tool once and settles with its reply, or rejects with a
// LoopwireError. On a time-out, or at output past the cap, the tool is
// killed and the promise settles once it has gone. `started` is told the
// child as soon as it exists.
function run(command, args, options, started = () => {}) {
  const { binary, timeoutMs, env } = settings(options);
  return new Promise((resolve, reject) => {
    const child = spawn(binary, [command, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'], windowsHide: true });
    const stdout = capped();
    const stderr = capped();
    let settled = false;
    let exited = false;
    let killedFor = null;  // 'TIMEOUT' or 'BAD_REPLY' once the client has killed the tool
    const settle = (outcome) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (outcome instanceof Error) reject(outcome);
      else resolve(outcome);
    };
    const stderrText = () => stderr.buffer().toString('utf8');
    const details = (exitCode, signal, extra) => ({ exitCode, signal, stderr: stderrText(), ...extra });
    const killedError = (exitCode, signal) => (killedFor === 'TIMEOUT'
      ? failure(command, 'TIMEOUT', `no answer within ${timeoutMs} ms`, details(exitCode, signal))
      : failure(command, 'BAD_REPLY', `the tool wrote more than ${MAX_OUTPUT_BYTES} bytes`, details(exitCode, signal)));
    const kill = (reason) => {
      if (killedFor !== null) return;
      killedFor = reason;
      if (!exited) {
        child.kill('SIGKILL');  // settles on its exit, below
        return;
      }
      // It has exited, but something it started still holds its output open.
      child.stdout.destroy();
      child.stderr.destroy();
      settle(killedError(child.exitCode, child.signalCode));
    };
    const timer = setTimeout(() => kill('TIMEOUT'), timeoutMs);

    child.stdout.on('data', (chunk) => {
      stdout.add(chunk);
      if (stdout.overflowed) kill('BAD_REPLY');
    });
    child.stderr.on('data', (chunk) => stderr.add(chunk));  // past the cap it is cut, not fatal
    child.on('error', (error) => {
      if (killedFor !== null) return;  // a failed kill; the exit still comes
      settle(failure(command, 'SPAWN_FAILED', `cannot run ${binary}: ${error.message}`, details(null, null, { cause: error })));
    });
    // A killed tool settles when it has exited, not when every copy of its
    // pipes has closed.
    child.on('exit', (exitCode, signal) => {
      exited = true;
      if (killedFor !== null) settle(killedError(exitCode, signal));
    });
    child.on('close', (exitCode, signal) => {
      if (killedFor !== null) return;
      if (signal !== null) {
        settle(failure(command, 'CRASHED', `ended by ${signal}`, details(exitCode, signal)));
        return;
      }
      settle(interpret(command, { stdout: stdout.buffer(), exitCode, stderr: stderrText() }));
    });
    if (child.pid !== undefined) started(child);
  });
}

// The tool's own operand rule decides what a device id is; a value the tool
// cannot read gets its usage reply (USAGE), a missing one too.
function restoreArguments(route) {
  if (route === null || typeof route !== 'object') throw new TypeError('route must be an object');
  const given = (value) => value !== undefined && value !== null;
  if (!given(route.originalOutputID)) return [];
  const args = [String(route.originalOutputID)];
  if (given(route.deviceID)) args.push(String(route.deviceID));
  return args;
}

// Writes the record beside the state file, then renames it into place, so a
// reader finds the old file or the new one, never half of one. A failure
// names the state file, with Node's own code.
async function saveState(stateFile, record) {
  const temporary = path.join(path.dirname(stateFile),
    `.${path.basename(stateFile)}.${process.pid}.${crypto.randomBytes(6).toString('hex')}.tmp`);
  try {
    const handle = await fs.open(temporary, 'w', 0o600);
    try {
      await handle.writeFile(`${JSON.stringify(record)}\n`);
      await handle.sync();
    } finally {
      await handle.close();
    }
    await fs.rename(temporary, stateFile);
  } catch (error) {
    await fs.rm(temporary, { force: true });
    throw Object.assign(new Error(`loopwire: cannot write the state file ${stateFile} (${error.code ?? error.message})`, { cause: error }),
      { code: error.code, errno: error.errno, syscall: error.syscall, path: stateFile });
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function check(options) {
  return run('check', [], options);
}

async function restore(route, options) {
  const args = restoreArguments(route);
  const { stateFile } = settings(options);
  await run('restore', args, options);
  if (stateFile !== undefined) await fs.rm(stateFile, { force: true });
}

// Runs create, again after a short pause while the audio system answers
// 'nope' (an earlier aggregate's UID is still taken), until createRetryMs
// has passed; the last failure is the one it rejects with.
async function createRetrying(options, started) {
  const { createRetryMs } = settings(options);
  const deadline = Date.now() + createRetryMs;
  for (let pause = 100; ; pause *= 2) {
    try {
      return await run('create', [], options, started);
    } catch (error) {
      const taken = error instanceof LoopwireError && error.code === 'CREATE_FAILED' && error.status === STATUS_NOPE;
      const left = deadline - Date.now();
      if (!taken || left <= 0) throw error;
      await sleep(Math.min(pause, left));
    }
  }
}

// The failures after which nothing of the route has changed, or nothing
// that restore could undo: the in-flight record can go.
const SETTLED_BY = new Set(['BLACKHOLE_NOT_FOUND', 'NO_DEFAULT_OUTPUT', 'CREATE_FAILED', 'USAGE', 'SPAWN_FAILED']);

async function create(options) {
  const { stateFile, timeoutMs, createRetryMs } = settings(options);
  if (stateFile === undefined) return createRetrying(options);
  // Recorded before the tool starts: a caller that dies while it runs
  // leaves this for recover(), and the tool's pid once it is known. A route
  // still in the file names the user's original output; it is kept.
  const creating = { callerPid: process.pid, startedAt: Date.now(), boundMs: timeoutMs + createRetryMs, toolPids: [] };
  const earlier = await readState(stateFile).catch(() => undefined);
  const known = earlier && (earlier.route ?? earlier.creating).originalOutputID;
  if (known !== undefined) creating.originalOutputID = known;
  await saveState(stateFile, { creating });
  let recorded = Promise.resolve();
  const started = (child) => {
    creating.toolPids.push(child.pid);
    recorded = recorded.then(() => saveState(stateFile, { creating })).catch(() => {});
  };
  let route;
  try {
    route = await createRetrying(options, started);
  } catch (error) {
    await recorded;
    // After a time-out, a crash or a reply out of protocol the route is
    // unknown: the record stays for recover().
    if (error instanceof LoopwireError && SETTLED_BY.has(error.code)) await fs.rm(stateFile, { force: true });
    throw error;
  }
  await recorded;
  try {
    await saveState(stateFile, route);
  } catch (error) {
    // Without a saved route a crash could not be undone: undo it now.
    await restore(route, { ...options, stateFile: undefined }).catch(() => {});
    await fs.rm(stateFile, { force: true }).catch(() => {});
    throw error;
  }
  return route;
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

const isAlive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
};

// A create that was in flight when its caller died. Waits (up to the bound
// the record gives) for the tool the dead caller started, then uses the
// tool's own protocol to undo whatever that run did: create again, which
// replaces any aggregate of the tool's and picks the real output device,
// then restore with its reply, which makes the original output (when the
// record knows it) or that device the default and removes the new aggregate.
async function recoverCreate(creating, options) {
  const pids = creating.toolPids;
  const until = creating.startedAt + creating.boundMs;
  // Without a tool pid the tool may have been started all the same: wait
  // the whole bound for it.
  while (Date.now() < until && (pids.length === 0 || pids.some(isAlive))) await sleep(50);
  const route = await createRetrying(options);
  const originalOutputID = creating.originalOutputID ?? route.originalOutputID;
  await restore({ originalOutputID, deviceID: route.deviceID }, options);
}

// The state file's record, or undefined when there is none.
async function readState(stateFile) {
  let text;
  try {
    text = await fs.readFile(stateFile, 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT') return undefined;
    throw error;
  }
  return readRecord(stateFile, text);
}

function readRecord(stateFile, text) {
  let record;
  try {
    record = JSON.parse(text);
  } catch (error) {
    throw failure(stateFile, 'BAD_STATE', 'holds no route', { cause: error });
  }
  const isRecord = record !== null && typeof record === 'object';
  const creating = isRecord ? record.creating : undefined;
  if (creating !== undefined) {
    const valid = creating !== null && typeof creating === 'object' && Number.isInteger(creating.callerPid) &&
      Number.isFinite(creating.startedAt) && Number.isFinite(creating.boundMs) && Array.isArray(creating.toolPids) &&
      creating.toolPids.every((pid) => Number.isInteger(pid) && pid > 0) &&
      (creating.originalOutputID === undefined || isDeviceID(creating.originalOutputID));
    if (!valid) throw failure(stateFile, 'BAD_STATE', 'holds no create in flight');
    return { creating };
  }
  const validRoute = isRecord && isDeviceID(record.originalOutputID) &&
    (record.deviceID === undefined || record.deviceID === null || isDeviceID(record.deviceID));
  if (!validRoute) throw failure(stateFile, 'BAD_STATE', 'holds no route');
  return { route: { originalOutputID: record.originalOutputID, deviceID: record.deviceID } };
}

async function recover(options) {
  const { stateFile } = settings(options);
  if (typeof stateFile !== 'string') throw new TypeError('options.stateFile must be a path');
  const record = await readState(stateFile);
  if (record === undefined) return false;
  const { creating, route } = record;
  if (route) {
    await restore(route, options);
    return true;
  }
  // A create of a caller that is still running is its own business.
  if (creating.callerPid !== process.pid && isAlive(creating.callerPid)) return false;
  await recoverCreate(creating, options);
  return true;
}

const loopwire = { check, create, restore, withRoute, recover, LoopwireError };
// `import loopwire from 'loopwire'` in code compiled to CommonJS reads `.default`.
loopwire.default = loopwire;
module.exports = loopwire;
