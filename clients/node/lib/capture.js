'use strict';
// capture(): the tool's fourth command, run by a runner of its own: its
// standard output is one start line and then raw PCM for as long as it runs,
// and its standard error the event channel, one JSON object a line, never
// cut. Standard input is a pipe the client holds, so the tool ends when its
// caller does, however the caller ends. It takes no route lock.

const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');
const { PassThrough } = require('node:stream');

const { failure } = require('./errors');
const { locateTool, spawnFailure } = require('./tool');

// The first run of an app may hold the tool's start behind the System Audio
// Recording prompt, for up to a minute.
const DEFAULT_TIMEOUT_MS = 75000;
const MAX_TIMER_MS = 2 ** 31 - 1;
// The start line is a few dozen bytes; more than this before a line feed
// is not the tool.
const MAX_START_LINE = 4096;
// How long stop() waits after closing standard input, after SIGTERM (not on
// Windows), and after SIGKILL.
const STOP_GRACE_MS = 1000;
// How long the tool's output may take to end once it has exited.
const DRAIN_MS = 200;

const ERRORS = [
  [/^capture needs macOS 14\.2 or later$/, 'CAPTURE_UNAVAILABLE'],
  [/^tap failed \(status (-?\d+)\)$/, 'TAP_FAILED'],
  [/^aggregate failed \(status (-?\d+)\)$/, 'AGGREGATE_FAILED'],
  [/^start failed \(status (-?\d+)\)$/, 'START_FAILED'],
  [/^server failed \(status (-?\d+)\)$/, 'SERVER_FAILED'],
  [/^no audio server: neither PipeWire nor PulseAudio answered$/, 'NO_AUDIO_SERVER'],
  [/^no audio server library: neither libpipewire-0\.3\.so\.0 nor libpulse\.so\.0 could be loaded$/, 'NO_AUDIO_SERVER'],
  [/^no default input$/, 'NO_DEFAULT_INPUT'],
  [/^usage: loopwire capture /, 'USAGE'],
];

const isPid = (value) => Number.isInteger(value) && value > 0 && value <= 0x7fffffff;

function captureArguments(options) {
  const args = [];
  if (options.rate !== undefined) {
    if (!Number.isInteger(options.rate) || options.rate < 8000 || options.rate > 192000) {
      throw new TypeError('options.rate must be an integer from 8000 to 192000');
    }
    args.push('--rate', String(options.rate));
  }
  if (options.channels !== undefined) {
    if (options.channels !== 1 && options.channels !== 2) throw new TypeError('options.channels must be 1 or 2');
    args.push('--channels', String(options.channels));
  }
  if (options.format !== undefined) {
    if (options.format !== 'f32le' && options.format !== 's16le') throw new TypeError("options.format must be 'f32le' or 's16le'");
    args.push('--format', options.format);
  }
  if (options.mic !== undefined) {
    if (typeof options.mic !== 'boolean') throw new TypeError('options.mic must be true or false');
    if (options.mic) args.push('--mic');
  }
  if (options.output !== undefined) {
    if (typeof options.output !== 'string' || options.output === '' || options.output.includes('\0')) {
      throw new TypeError('options.output must be a path: a non-empty string without NUL');
    }
    args.push('--output', options.output);
  }
  if (options.duration !== undefined) {
    const seconds = options.duration;
    // What the tool takes: above 0, at most a day, in whole milliseconds.
    if (!(Number.isFinite(seconds) && seconds > 0 && seconds <= 86400 && Number(seconds.toFixed(3)) === seconds)) {
      throw new TypeError('options.duration must be seconds above 0 and at most 86400, with at most three decimals');
    }
    args.push('--duration', String(Number(seconds.toFixed(3))));
  }
  if (options.levels !== undefined) {
    if (typeof options.levels !== 'boolean') throw new TypeError('options.levels must be true or false');
    if (options.levels) args.push('--levels');
  }
  const lists = [['excludePids', '--exclude-pid'], ['excludeTrees', '--exclude-tree'], ['includePids', '--include-pid']];
  for (const [key, flag] of lists) {
    const pids = options[key] ?? [];
    if (!Array.isArray(pids) || !pids.every(isPid)) throw new TypeError(`options.${key} must be an array of pids`);
    for (const pid of pids) args.push(flag, String(pid));
  }
  if ((options.includePids ?? []).length > 0 &&
    ((options.excludePids ?? []).length > 0 || (options.excludeTrees ?? []).length > 0)) {
    throw new TypeError('options.includePids cannot be combined with excludePids or excludeTrees');
  }
  return args;
}

// The start line as the tool writes it: exactly these keys, in this order.
function parseStart(line) {
  let value;
  try {
    value = JSON.parse(line);
  } catch {
    return undefined;
  }
  const keys = value !== null && typeof value === 'object' ? Object.keys(value) : [];
  if (keys.join() === 'error' && typeof value.error === 'string') return { error: value.error };
  // A usage reply says what was wrong too.
  if (keys.join() === 'error,detail' && typeof value.error === 'string' && typeof value.detail === 'string') {
    return { error: value.error, detail: value.detail };
  }
  // With the mic, a layout names each channel: the system's, then the mic.
  const withLayout = keys.join() === 'sampleRate,channels,format,layout';
  if (keys.join() !== 'sampleRate,channels,format' && !withLayout) return undefined;
  if (!Number.isInteger(value.sampleRate) || !['f32le', 's16le'].includes(value.format)) return undefined;
  if (!withLayout) return [1, 2].includes(value.channels) ? { format: value } : undefined;
  const layout = value.layout;
  const good = Array.isArray(layout) && [2, 3].includes(layout.length) && layout.length === value.channels &&
    layout[layout.length - 1] === 'mic' && layout.slice(0, -1).every((name) => name === 'system');
  return good ? { format: value } : undefined;
}

function errorOf(message, details) {
  for (const [pattern, code] of ERRORS) {
    const matched = pattern.exec(message);
    if (matched) {
      return failure('capture', code, message, matched[1] !== undefined ? { ...details, status: Number(matched[1]) } : details);
    }
  }
  return failure('capture', 'BAD_REPLY', `an error the tool does not give: ${message}`, details);
}

// Splits a byte stream into lines, a partial line kept until its end comes.
function lineSplitter(onLine) {
  let pending = '';
  return {
    push(chunk) {
      pending += chunk;
      for (let end; (end = pending.indexOf('\n')) !== -1;) {
        const line = pending.slice(0, end);
        pending = pending.slice(end + 1);
        onLine(line);
      }
    },
    end() {
      if (pending !== '') onLine(pending);
      pending = '';
    },
  };
}

async function capture(options = {}) {
  if (options === null || typeof options !== 'object') throw new TypeError('options must be an object');
  const timeoutMs = options.timeoutMs ?? DEFAULT_TIMEOUT_MS;
  if (!(Number.isFinite(timeoutMs) && timeoutMs > 0 && timeoutMs <= MAX_TIMER_MS)) {
    throw new TypeError(`options.timeoutMs must be a positive number of at most ${MAX_TIMER_MS}`);
  }
  const args = captureArguments(options);
  const located = await locateTool(options.binary);
  const { binary } = located;
  const env = { ...process.env, ...options.env };

  return new Promise((resolve, reject) => {
    let child;
    try {
      child = spawn(binary, ['capture', ...args], { env, stdio: ['pipe', 'pipe', 'pipe'], windowsHide: true });
    } catch (error) {
      reject(spawnFailure('capture', located, error));
      return;
    }
    const events = new EventEmitter();
    const stream = new PassThrough();
    let started = false;
    let settled = false;
    let head = Buffer.alloc(0);
    let frameBytes = 0;
    let carry = Buffer.alloc(0);  // a frame split across chunks
    let stderr = '';
    let stoppedFrames;
    // What the tool wrote after it exited while the consumer had paused the
    // stream is dropped: stop() waits for no one.
    let dropping = false;
    const exited = new Promise((done) => child.on('exit', (code, signal) => done({ code, signal })));
    const closed = new Promise((done) => child.on('close', done));
    // The tool's end: its exit, and then its output read to its end, for at
    // most DRAIN_MS; a paused standard output never ends, even after the
    // tool has gone. The stream then ends too.
    const drained = () => exited.then(async (end) => {
      if (started && child.stdout.isPaused()) {
        dropping = true;
        child.stdout.resume();
      }
      let timer;
      await Promise.race([closed, new Promise((done) => { timer = setTimeout(done, DRAIN_MS); })]);
      clearTimeout(timer);
      child.stdout.destroy();
      child.stderr.destroy();
      if (started && !stream.writableEnded) stream.end();
      return end;
    });

    const fail = (error) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(error);
    };
    const timer = setTimeout(() => {
      fail(failure('capture', 'TIMEOUT', `no start line within ${timeoutMs} ms`, { stderr }));
    }, timeoutMs);

    const onEventLine = (line) => {
      if (line === '') return;
      let event;
      try {
        event = JSON.parse(line);
      } catch {
        event = undefined;
      }
      if (event === undefined || event === null || typeof event !== 'object' || typeof event.event !== 'string') {
        event = { event: 'diagnostic', message: line };
      }
      if (event.event === 'stopped' && Number.isInteger(event.frames)) stoppedFrames = event.frames;
      if (early !== null) early.push(event);
      else events.emit('event', event);
    };
    // Events before the caller could listen (the tool's words while it
    // started) wait until just after capture() has resolved.
    let early = [];
    const flushEarly = () => setImmediate(() => {
      const waiting = early;
      early = null;
      for (const event of waiting) events.emit('event', event);
    });
    const lines = lineSplitter(onEventLine);
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      if (!started) stderr = (stderr + chunk).slice(-65536);
      lines.push(chunk);
    });
    child.stderr.on('end', () => lines.end());

    const pushFrames = (data) => {
      if (dropping) return;
      const all = carry.length > 0 ? Buffer.concat([carry, data]) : data;
      const whole = all.length - (all.length % frameBytes);
      carry = Buffer.from(all.subarray(whole));
      // A consumer that does not keep up pauses the tool's output: the tool
      // then counts what falls out of its ring as dropped, and nothing piles
      // up here.
      if (whole > 0 && !stream.write(all.subarray(0, whole)) && !child.stdout.isPaused()) {
        child.stdout.pause();
        stream.once('drain', () => child.stdout.resume());
      }
    };
    child.stdout.on('data', (chunk) => {
      if (started) {
        pushFrames(chunk);
        return;
      }
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf(0x0a);
      if (end === -1) {
        if (head.length > MAX_START_LINE) fail(failure('capture', 'BAD_REPLY', 'no start line', { stderr }));
        return;
      }
      const parsed = parseStart(head.subarray(0, end).toString('utf8'));
      const rest = head.subarray(end + 1);
      if (parsed === undefined) {
        fail(failure('capture', 'BAD_REPLY', `the start line is not the tool's: ${head.subarray(0, end)}`, { stderr }));
        return;
      }
      if (parsed.error !== undefined) {
        const reply = parsed.detail === undefined ? { error: parsed.error } : { error: parsed.error, detail: parsed.detail };
        drained().then(({ code, signal }) => fail(errorOf(parsed.error, { exitCode: code, signal, stderr, reply,
          detail: parsed.detail })));
        return;
      }
      started = true;
      settled = true;
      clearTimeout(timer);
      const format = parsed.format;
      frameBytes = format.channels * (format.format === 'f32le' ? 4 : 2);
      if (rest.length > 0) pushFrames(rest);
      let stopping;
      // Settles within 3 * STOP_GRACE_MS + DRAIN_MS, whatever the consumer
      // does; a tool that has not exited 1 s after SIGKILL gives exitCode null.
      const stop = () => {
        if (stopping === undefined) {
          stopping = (async () => {
            child.stdin.end();
            const ended = (ms) => {
              let timer;
              const late = new Promise((done) => { timer = setTimeout(done, ms, null); });
              return Promise.race([exited, late]).finally(() => clearTimeout(timer));
            };
            let end = await ended(STOP_GRACE_MS);
            // On Windows a signal is no request: kill() ends the process at
            // once. There the end of standard input is the request, and the
            // tool is ended after the bound.
            if (end === null && process.platform !== 'win32') {
              child.kill('SIGTERM');
              end = await ended(STOP_GRACE_MS);
            }
            if (end === null) {
              child.kill('SIGKILL');
              end = await ended(STOP_GRACE_MS);
            }
            if (end !== null) await drained();
            return { frames: stoppedFrames ?? null, exitCode: end === null ? null : end.code };
          })();
        }
        return stopping;
      };
      resolve({ format, stream, events, stop });
      flushEarly();
    });
    child.stdout.on('end', () => {
      if (started && !stream.writableEnded) stream.end();
      else drained().then(({ code, signal }) => fail(failure('capture', 'BAD_REPLY', 'the tool ended without a start line',
        { exitCode: code, signal, stderr })));
    });
    child.stdin.on('error', () => {});  // a tool that has gone closes its end
    child.on('error', (error) => fail(spawnFailure('capture', located, error)));
  });
}

module.exports = { capture };
