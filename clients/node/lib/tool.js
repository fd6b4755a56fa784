'use strict';
// Finding the tool and running it once: an argument list, never a shell; a
// process group of its own, killed whole on a time-out or a flood of
// output; at most 64 KiB kept of each output stream.

const { spawn } = require('node:child_process');
const fs = require('node:fs/promises');
const path = require('node:path');

const { failure } = require('./errors');
const { interpret } = require('./protocol');

// No reply line is longer than a few hundred bytes, and the tool writes at
// most a line or two to standard error; past this much of either the tool
// is not answering by the protocol.
const MAX_OUTPUT_BYTES = 64 * 1024;
// How long a tool that has exited may take to close its output: after
// that, what holds it open is a process it left behind.
const CLOSE_GRACE_MS = 200;

// The platform packages that carry the tool, one for each platform and
// architecture that has one: the client names them all in its
// optionalDependencies, and npm installs the one that fits. The macOS tool
// is universal (arm64 and x86_64).
const PLATFORM_PACKAGES = {
  'darwin-arm64': '@loopwire/darwin',
  'darwin-x64': '@loopwire/darwin',
  'linux-arm64': '@loopwire/linux-arm64',
  'linux-x64': '@loopwire/linux-x64',
};
// Where in its package the tool is.
const TOOL_IN_PACKAGE = path.join('bin', 'loopwire');

// Inside a packaged Electron app the package sits in app.asar, from which
// no program can run; the packagers unpack such files to app.asar.unpacked.
const unpacked = (file) => file.replace(/([\\/])app\.asar(?=[\\/])/, '$1app.asar.unpacked');

const isFile = (file) => fs.stat(file).then((info) => info.isFile(), () => false);

// The tool inside the platform package `name`: { tool } when the package is
// installed and holds it, else { why } it cannot be had from there.
async function packagedTool(name, platform, arch, resolve) {
  let manifest;
  try {
    manifest = resolve(`${name}/package.json`);
  } catch {
    manifest = undefined;
  }
  if (typeof manifest !== 'string' || !path.isAbsolute(manifest)) {
    return { why: `the package ${name}, which holds the tool for ${platform} ${arch}, is not installed: install it ` +
      `(npm install ${name}), or reinstall loopwire without leaving out its optional dependencies` };
  }
  const tool = unpacked(path.join(path.dirname(manifest), TOOL_IN_PACKAGE));
  if (await isFile(tool)) return { tool };
  return { why: `the package ${name} (for ${platform} ${arch}) has no tool at ${tool}: reinstall it` +
    `${tool.includes('app.asar.unpacked') ? ', and unpack node_modules/@loopwire/** from the app\'s asar archive' : ''}` };
}

// The tool to run, and where it was looked for: options.binary, then
// LOOPWIRE_BINARY, then the platform package's tool, then `loopwire` on the
// PATH. A path inside app.asar is taken from app.asar.unpacked. `missing`
// says, for a tool that is nowhere, what would bring it.
async function locateTool(binary, { env = process.env, platform = process.platform, arch = process.arch,
  resolve = require.resolve } = {}) {
  if (binary !== undefined) return { binary: typeof binary === 'string' ? unpacked(binary) : binary, looked: [] };
  if (env.LOOPWIRE_BINARY) return { binary: unpacked(env.LOOPWIRE_BINARY), looked: [] };
  const target = `${platform}-${arch}`;
  const name = Object.hasOwn(PLATFORM_PACKAGES, target) ? PLATFORM_PACKAGES[target] : undefined;
  const looked = ['options.binary', 'LOOPWIRE_BINARY'];
  let missing = `no package of loopwire holds a tool for ${platform} ${arch}: build the tool and name it with ` +
    'options.binary or LOOPWIRE_BINARY';
  if (name !== undefined) {
    const found = await packagedTool(name, platform, arch, resolve);
    if (found.tool !== undefined) return { binary: found.tool, looked: [] };
    looked.push(name);
    missing = found.why;
  }
  looked.push('loopwire on the PATH');
  return { binary: 'loopwire', looked, missing };
}

// The SPAWN_FAILED of a tool that could not be started; when it was nowhere,
// the message says where it was looked for and what would bring it.
function spawnFailure(command, { binary, looked, missing }, error) {
  const nowhere = error.code === 'ENOENT' && looked.length > 0;
  return failure(command, 'SPAWN_FAILED', `cannot run ${JSON.stringify(String(binary))}: ${error.message}${
    nowhere ? `; looked at ${looked.join(', ')}; ${missing}` : ''}`,
  { exitCode: null, signal: null, stderr: '', cause: error });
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

// Kills the tool and everything it started: it leads a process group of
// its own.
function killGroup(child) {
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    child.kill('SIGKILL');
  }
}

// Runs the tool once and settles with its reply, or rejects with a
// LoopwireError. On a time-out, or at output past the cap, the tool's
// process group is killed and the promise settles once the tool has gone;
// when it settles, the client's ends of the pipes are closed, whatever
// still holds the others. `started` is told the child as soon as it exists.
async function runTool(command, args, { binary: given, timeoutMs, env, lock }, started = () => {}) {
  const located = await locateTool(given);
  const { binary } = located;
  return new Promise((resolve, reject) => {
    const spawnFailed = (error) => spawnFailure(command, located, error);
    if (typeof binary !== 'string' || binary === '' || binary.includes('\0')) {
      reject(spawnFailed(new TypeError('the binary must be a path: a string, not empty, without NUL')));
      return;
    }
    let child;
    try {
      // The route lock, when the caller holds it, goes with the tool as its
      // descriptor 3: held until the tool has ended too, whatever befalls
      // the caller.
      child = spawn(binary, [command, ...args], {
        env, stdio: ['ignore', 'pipe', 'pipe', ...(lock ? [lock.fd] : [])], windowsHide: true, detached: true,
      });
    } catch (error) {
      reject(spawnFailed(error));
      return;
    }
    const stdout = capped();
    const stderr = capped();
    let settled = false;
    let exited = false;
    let graceTimer;
    let killedFor = null;  // 'TIMEOUT', 'BAD_REPLY' or 'STDERR' once the client has killed the tool
    const settle = (outcome) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      clearTimeout(graceTimer);
      child.stdout.destroy();
      child.stderr.destroy();
      if (outcome instanceof Error) reject(outcome);
      else resolve(outcome);
    };
    const stderrText = () => stderr.buffer().toString('utf8');
    const details = (exitCode, signal, extra) => ({ exitCode, signal, stderr: stderrText(), ...extra });
    const killedError = (exitCode, signal) => {
      if (killedFor === 'TIMEOUT') {
        return failure(command, 'TIMEOUT', `no answer within ${timeoutMs} ms`, details(exitCode, signal));
      }
      const stream = killedFor === 'STDERR' ? 'standard error' : 'standard output';
      return failure(command, 'BAD_REPLY', `the tool wrote more than ${MAX_OUTPUT_BYTES} bytes to ${stream}`,
        details(exitCode, signal));
    };
    const kill = (reason) => {
      if (killedFor !== null) return;
      killedFor = reason;
      killGroup(child);
      // Once the tool has exited, what holds its output open is something
      // it started: settle now. Otherwise settle on its exit, below.
      if (exited) settle(killedError(child.exitCode, child.signalCode));
    };
    // A reply that came with words on standard error (the simulated audio
    // system naming a world it cannot use, say) keeps its shape; the words
    // go to a process warning, so that they are not lost.
    const answer = (exitCode, signal) => {
      if (signal !== null) return failure(command, 'CRASHED', `ended by ${signal}`, details(exitCode, signal));
      const result = interpret(command, { stdout: stdout.buffer(), exitCode, stderr: stderrText() });
      const said = stderrText().trim();
      if (!(result instanceof Error) && said !== '') {
        process.emitWarning(`loopwire ${command}: ${said}`, { code: 'LOOPWIRE_TOOL_STDERR' });
      }
      return result;
    };
    // A timer that fires late, the event loop having been busy, first lets
    // the loop take an exit and output that are already there.
    const timer = setTimeout(() => setImmediate(() => {
      if (!exited) kill('TIMEOUT');
    }), timeoutMs);

    child.stdout.on('data', (chunk) => {
      stdout.add(chunk);
      if (stdout.overflowed) kill('BAD_REPLY');
    });
    child.stderr.on('data', (chunk) => {
      stderr.add(chunk);
      if (stderr.overflowed) kill('STDERR');
    });
    child.on('error', (error) => {
      if (killedFor !== null) return;  // a failed kill; the exit still comes
      settle(spawnFailed(error));
    });
    // A killed tool settles when it has exited, not when every copy of its
    // pipes has closed; one that has exited by itself settles on its reply
    // once its output closes, or after a short grace, when a process it
    // left behind holds the output open; that process is killed.
    child.on('exit', (exitCode, signal) => {
      exited = true;
      if (killedFor !== null) {
        settle(killedError(exitCode, signal));
        return;
      }
      graceTimer = setTimeout(() => {
        killGroup(child);
        settle(answer(exitCode, signal));
      }, CLOSE_GRACE_MS);
    });
    child.on('close', (exitCode, signal) => {
      if (killedFor !== null) return;
      settle(answer(exitCode, signal));
    });
    if (child.pid !== undefined) started(child);
  });
}

module.exports = { runTool, locateTool, spawnFailure, killGroup, PLATFORM_PACKAGES, MAX_OUTPUT_BYTES };
