'use strict';
// The tool's protocol as tables: the success reply of each command and its
// error replies, and the check of one run's output against them.

const { failure } = require('./errors');

const MAX_DEVICE_ID = 0xffffffff;

const isDeviceID = (value) => Number.isInteger(value) && value >= 0 && value <= MAX_DEVICE_ID;
const isBoolean = (value) => typeof value === 'boolean';
const isString = (value) => typeof value === 'string';

// The success reply of each command: its keys in order, and a test of each value.
const SUCCESS = {
  check: [['installed', isBoolean], ['deviceUID', isString], ['deviceName', isString]],
  create: [['deviceID', isDeviceID], ['originalOutputID', isDeviceID], ['blackholeUID', isString], ['outputSet', isBoolean]],
  restore: [['success', (value) => value === true]],
};

// The error replies of each command: the message (exact, or a pattern whose
// group is the audio system's status) and its code. The general usage reply
// can come from any command. A build without Core Audio (the tool's
// PulseAudio build, for capture on Linux) says the command needs macOS.
const GENERAL_USAGE = ['usage: loopwire check|create|restore', 'USAGE'];
const ERRORS = {
  check: [GENERAL_USAGE, ['check needs macOS', 'UNSUPPORTED']],
  create: [
    ['create needs macOS', 'UNSUPPORTED'],
    ['BlackHole not found', 'BLACKHOLE_NOT_FOUND'],
    ['no default output', 'NO_DEFAULT_OUTPUT'],
    [/^create failed \(status (-?[0-9]+)\)$/, 'CREATE_FAILED'],
    GENERAL_USAGE,
  ],
  restore: [['usage: loopwire restore <originalOutputID> [aggregateID]', 'USAGE'], GENERAL_USAGE,
    ['restore needs macOS', 'UNSUPPORTED']],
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

// The keys of the top-level object of a JSON text that parses, as written,
// duplicates included (JSON.parse keeps only the last of them).
function topLevelKeys(text) {
  const keys = [];
  let depth = 0;
  for (let i = 0; i < text.length; i += 1) {
    const c = text[i];
    if (c === '"') {
      let end = i + 1;
      while (text[end] !== '"') end += text[end] === '\\' ? 2 : 1;
      if (depth === 1 && /^\s*:/.test(text.slice(end + 1))) keys.push(JSON.parse(text.slice(i, end + 1)));
      i = end;
    } else if (c === '{' || c === '[') {
      depth += 1;
    } else if (c === '}' || c === ']') {
      depth -= 1;
    }
  }
  return keys;
}

function hasKeys(object, keys) {
  const actual = Object.keys(object);
  return actual.length === keys.length && keys.every((key, i) => actual[i] === key);
}

// The reply of a run that ended with an exit status, checked against the
// protocol: one line, one object, the keys of one of the command's replies,
// and the exit status that goes with its kind. Returns the reply or a
// LoopwireError.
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
  // The tool writes one compact object: nothing before or after it, and
  // no carriage return.
  if (!text.startsWith('{') || !text.endsWith('}\n')) return bad('the reply is not one compact JSON object');
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    return bad('the reply is not JSON');
  }
  if (reply === null || typeof reply !== 'object' || Array.isArray(reply)) return bad('the reply is not a JSON object');
  const keys = topLevelKeys(text);
  if (new Set(keys).size !== keys.length) return bad('the reply names a key twice', reply);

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

// restore's operands. The tool's own operand rule decides what a device id
// is; a value the tool cannot read gets its usage reply (USAGE), a missing
// one too.
// A route that names no device ids is refused here, before any tool runs,
// as the tool itself would refuse it (USAGE).
function restoreArguments(route) {
  if (route === null || typeof route !== 'object') throw new TypeError('route must be an object');
  const given = (value) => value !== undefined && value !== null;
  const usage = (why) => failure('restore', 'USAGE', why,
    { reply: { error: 'usage: loopwire restore <originalOutputID> [aggregateID]' } });
  if (!isDeviceID(route.originalOutputID)) {
    throw usage(`originalOutputID must be a device id (an integer from 0 to ${MAX_DEVICE_ID}), not ${
      JSON.stringify(route.originalOutputID) ?? 'undefined'}`);
  }
  if (given(route.deviceID) && !isDeviceID(route.deviceID)) {
    throw usage(`deviceID must be a device id (an integer from 0 to ${MAX_DEVICE_ID}) or left out, not ${
      JSON.stringify(route.deviceID)}`);
  }
  const args = [String(route.originalOutputID)];
  if (given(route.deviceID)) args.push(String(route.deviceID));
  return args;
}

module.exports = { interpret, restoreArguments, isDeviceID };
