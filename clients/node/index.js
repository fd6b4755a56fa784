'use strict';
// Runs the loopwire tool and turns its one reply line into a value or a
// LoopwireError. Every call spawns the tool once, with an argument list and
// never a shell, and waits for it to end.

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs/promises');
const path = require('node:path');

const DEFAULT_TIMEOUT_MS = 10000;
const MAX_DEVICE_ID = 0xffffffff;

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

const isDeviceID = (value) => Number.isInteger(value) && value >= 0 && value <= MAX_DEVICE_ID;
const isBoolean = (value) => typeof value === 'boolean';
const isString = (value) => typeof value === 'string';

// The success reply of each command: its keys in order, and a test of each value.
const SUCCESS = {
  check: [['installed', isBoolean], ['deviceUID', isString], ['deviceName', isString]],
  create: [['deviceID', isDeviceID], ['originalOutputID', isDeviceID], ['blackholeUID', isString], ['outputSet', isBoolean]],
  restore: [['success', (value) => value === true]],
};

const GENERAL_USAGE = 'usage: loopwire check|create|restore';
const RESTORE_USAGE = 'usage: loopwire restore <originalOutputID> [aggregateID]';

// The error code of an error reply's message, or undefined when the command
// never says that.
function errorCodeOf(command, message) {
  if (message === GENERAL_USAGE) return { code: 'USAGE' };
  if (command === 'restore' && message === RESTORE_USAGE) return { code: 'USAGE' };
  if (command !== 'create') return undefined;
  if (message === 'BlackHole not found') return { code: 'BLACKHOLE_NOT_FOUND' };
  if (message === 'no default output') return { code: 'NO_DEFAULT_OUTPUT' };
  const failed = /^create failed \(status (-?[0-9]+)\)$/.exec(message);
  if (failed) {
    const status = Number(failed[1]);
    if (status >= -0x80000000 && status <= 0x7fffffff) return { code: 'CREATE_FAILED', status };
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
  const bad = (why, reply) => new LoopwireError('BAD_REPLY', `loopwire ${command}: ${why}`, { ...details, reply });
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
    const known = errorCodeOf(command, reply.error);
    if (!known) return bad(`unexpected error reply "${reply.error}"`, reply);
    return new LoopwireError(known.code, `loopwire ${command}: ${reply.error}`, { ...details, ...known, reply });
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
  return {
    binary: options.binary ?? (process.env.LOOPWIRE_BINARY || 'loopwire'),
    timeoutMs,
    env: { ...process.env, ...options.env },
    stateFile: options.stateFile,
  };
}

// Runs the tool once and settles with its reply, or rejects with a
// LoopwireError. On a time-out the tool is killed and the promise settles
// once it has gone.
function run(command, args, options) {
  const { binary, timeoutMs, env } = settings(options);
  return new Promise((resolve, reject) => {
    const child = spawn(binary, [command, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'], windowsHide: true });
    const stdout = [];
    const stderr = [];
    let settled = false;
    let exited = false;
    let timedOut = false;
    const settle = (outcome) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (outcome instanceof Error) reject(outcome);
      else resolve(outcome);
    };
    const stderrText = () => Buffer.concat(stderr).toString('utf8');

    const timedOutError = (exitCode, signal) => new LoopwireError('TIMEOUT',
      `loopwire ${command}: no answer within ${timeoutMs} ms`, { exitCode, signal, stderr: stderrText() });
    const timer = setTimeout(() => {
      timedOut = true;
      if (!exited) {
        child.kill('SIGKILL');  // settles on its exit, below
        return;
      }
      // It has exited, but something it started still holds its output open.
      child.stdout.destroy();
      child.stderr.destroy();
      settle(timedOutError(child.exitCode, child.signalCode));
    }, timeoutMs);

    child.stdout.on('data', (chunk) => stdout.push(chunk));
    child.stderr.on('data', (chunk) => stderr.push(chunk));
    child.on('error', (error) => {
      if (timedOut) return;  // a failed kill; the exit still comes
      settle(new LoopwireError('SPAWN_FAILED', `loopwire ${command}: cannot run ${binary}: ${error.message}`,
        { cause: error, stderr: stderrText() }));
    });
    // A killed tool settles when it has exited, not when every copy of its
    // pipes has closed.
    child.on('exit', (exitCode, signal) => {
      exited = true;
      if (timedOut) settle(timedOutError(exitCode, signal));
    });
    child.on('close', (exitCode, signal) => {
      if (timedOut) return;
      if (signal !== null) {
        settle(new LoopwireError('CRASHED', `loopwire ${command}: ended by ${signal}`,
          { exitCode, signal, stderr: stderrText() }));
        return;
      }
      settle(interpret(command, { stdout: Buffer.concat(stdout), exitCode, stderr: stderrText() }));
    });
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

// Writes the route beside the state file, then renames it into place, so a
// reader finds the old file or the new one, never half of one.
async function saveRoute(stateFile, route) {
  const temporary = path.join(path.dirname(stateFile),
    `.${path.basename(stateFile)}.${process.pid}.${crypto.randomBytes(6).toString('hex')}.tmp`);
  try {
    const handle = await fs.open(temporary, 'w', 0o600);
    try {
      await handle.writeFile(`${JSON.stringify(route)}\n`);
      await handle.sync();
    } finally {
      await handle.close();
    }
    await fs.rename(temporary, stateFile);
  } catch (error) {
    await fs.rm(temporary, { force: true });
    throw error;
  }
}

async function check(options) {
  return run('check', [], options);
}

async function restore(route, options) {
  const args = restoreArguments(route);
  const { stateFile } = settings(options);
  await run('restore', args, options);
  if (stateFile !== undefined) await fs.rm(stateFile, { force: true });
}

async function create(options) {
  const { stateFile } = settings(options);
  const route = await run('create', [], options);
  if (stateFile !== undefined) {
    try {
      await saveRoute(stateFile, route);
    } catch (error) {
      // Without a saved route a crash could not be undone: undo it now.
      await restore(route, { ...options, stateFile: undefined }).catch(() => {});
      throw error;
    }
  }
  return route;
}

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

async function recover(options) {
  const { stateFile } = settings(options);
  if (typeof stateFile !== 'string') throw new TypeError('options.stateFile must be a path');
  let text;
  try {
    text = await fs.readFile(stateFile, 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT') return false;
    throw error;
  }
  let route;
  try {
    route = JSON.parse(text);
  } catch (error) {
    throw new LoopwireError('BAD_STATE', `loopwire: ${stateFile} holds no route`, { cause: error });
  }
  const validRoute = route !== null && typeof route === 'object' && isDeviceID(route.originalOutputID) &&
    (route.deviceID === undefined || route.deviceID === null || isDeviceID(route.deviceID));
  if (!validRoute) throw new LoopwireError('BAD_STATE', `loopwire: ${stateFile} holds no route`);
  await restore({ originalOutputID: route.originalOutputID, deviceID: route.deviceID }, options);
  return true;
}

module.exports = { check, create, restore, withRoute, recover, LoopwireError };
