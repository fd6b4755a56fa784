'use strict';
// The packed packages as a user gets them, against real, private PulseAudio
// and PipeWire servers (audio-server.js). scripts/npm-packages.sh installs
// the tarballs into projects of their own and names them here:
//   NPM_PROJECT            a project with loopwire and the platform package
//                          of this machine, installed offline
//   NPM_ELECTRON_RESOURCES the same node_modules laid out as a packaged
//                          Electron app's: app.asar/ and, for what asar
//                          unpacks (node_modules/@loopwire/**), app.asar.unpacked/
//   NPM_PROJECT_ARM64      a project installed for linux arm64 (npm --cpu=arm64),
//                          whose tool runs here through qemu-aarch64
// The Electron guide's main-process example (docs/electron.md) runs there
// too, under Node, with a stand-in for the electron module.
// Each recording is `require('loopwire').capture()` in a node of its own,
// with the server's environment and nothing else: no LOOPWIRE_* variable,
// no option naming the tool (but for the arm64 one), no loopwire on its PATH.
// A suite whose project or server is not there is skipped, saying why.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { describe, it, before, after } = require('node:test');

const { audioServer, serverMissing, onPath, amplitude, dB } = require('./audio-server');
const { PLATFORM_PACKAGES } = require('../lib/tool');

const PROJECT = process.env.NPM_PROJECT;
const RESOURCES = process.env.NPM_ELECTRON_RESOURCES;
const ARM64 = process.env.NPM_PROJECT_ARM64;
const SECONDS = 2;
// The platform package this machine takes, and the platform it is for.
const HOST_PACKAGE = PLATFORM_PACKAGES[`${process.platform}-${process.arch}`];
const HOST = `${process.platform} ${process.arch}`;

// The pids whose parent is `pid`.
function childrenOf(pid) {
  return fs.readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).filter((entry) => {
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid;
    } catch {
      return false;  // gone meanwhile
    }
  }).map(Number);
}

// What the caller's program does: capture() from the client at `client`
// (a package name or a path), SECONDS of sound, then stop. It says when the
// tool has started, and then the frames and the last second of sound.
const PROGRAM = `
const loopwire = require(process.argv[1]);
(async () => {
  const run = await loopwire.capture(JSON.parse(process.argv[2]));
  console.log(JSON.stringify({ started: run.format }));
  const chunks = [];
  let bytes = 0;
  run.stream.on('data', (chunk) => { chunks.push(chunk); bytes += chunk.length; });
  while (bytes < ${SECONDS} * 48000 * 8) await new Promise((resolve) => setTimeout(resolve, 50));
  const { frames, exitCode } = await run.stop();
  const all = Buffer.concat(chunks);
  console.log(JSON.stringify({ frames, exitCode, last: all.subarray(all.length - 48000 * 8).toString('base64') }));
})().catch((error) => console.log(JSON.stringify({ code: error.code, message: error.message })));
`;

// Runs the program in `cwd` with the server's environment alone; resolves
// with its lines, and with the command line of the tool it ran, read off
// /proc while the tool records.
function record(server, cwd, client, options = {}) {
  const env = server.env;
  assert.ok(!Object.keys(env).some((name) => name.startsWith('LOOPWIRE_')));
  assert.ok(!env.PATH.split(':').some((folder) => fs.existsSync(path.join(folder, 'loopwire'))), 'no loopwire on the PATH');
  const child = spawn(process.execPath, ['-e', PROGRAM, client, JSON.stringify(options)], { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const lines = [];
  let tool;
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const value = JSON.parse(line);
    if (value.started !== undefined) {
      const [pid] = childrenOf(child.pid);
      tool = pid === undefined ? [] : fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
    }
    lines.push(value);
  });
  return new Promise((resolve) => child.on('close', (code) => resolve({ code, stderr, lines, tool })));
}

// Asserts that a recording holds the 440 Hz tone at -6 dBFS.
function assertTone({ code, stderr, lines }) {
  assert.equal(code, 0, stderr);
  const [started, ended] = lines;
  assert.deepEqual(started, { started: { sampleRate: 48000, channels: 2, format: 'f32le' } }, JSON.stringify(lines));
  assert.equal(ended.exitCode, 0);
  assert.ok(ended.frames >= SECONDS * 48000, `${ended.frames} frames`);
  const bytes = Buffer.from(ended.last, 'base64');
  const last = new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
  const level = dB(amplitude(last, 440, 48000));
  assert.ok(Math.abs(level + 6) < 0.5, `440 Hz at ${level.toFixed(2)} dB`);
}

// The guide's main.js, as docs/electron.md gives it.
function guideExample() {
  const guide = fs.readFileSync(path.join(__dirname, '../../../docs/electron.md'), 'utf8');
  const section = guide.slice(guide.indexOf('## Recording the system\'s sound and the mic'));
  const code = /```js\n([\s\S]*?)```/.exec(section);
  assert.ok(code, 'docs/electron.md has the main-process example');
  return code[1];
}

// As much of Electron's main-process API as the guide's example uses: what
// the window is sent is kept, and the example's handlers can be invoked.
const ELECTRON_STAND_IN = `
const os = require('node:os');
const path = require('node:path');
const handlers = new Map();
const quitting = [];
const sent = [];
module.exports = {
  app: {
    whenReady: () => Promise.resolve(),
    getPath: (name) => path.join(os.homedir(), name),
    on: (name, listener) => { if (name === 'before-quit') quitting.push(listener); },
    quit: () => {},
  },
  BrowserWindow: class { constructor() { this.webContents = { send: (channel, value) => sent.push({ channel, value }) }; } loadFile() {} },
  ipcMain: { handle: (channel, handler) => handlers.set(channel, handler) },
  invoke: (channel) => handlers.get(channel)(),
  sent,
};
`;

// Runs the example from `asar` (app.asar): starts a recording, waits for
// two level events, stops it; says the file, the stop's result and what the
// window was sent.
const GUIDE_DRIVER = `
const asar = process.argv[1];
const electron = require(asar + '/node_modules/electron');
require(asar + '/main.js');
(async () => {
  await new Promise((resolve) => setImmediate(resolve));
  const file = await electron.invoke('recording:start');
  while (electron.sent.filter((message) => message.channel === 'levels').length < 2) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const stopped = await electron.invoke('recording:stop');
  console.log(JSON.stringify({ file, stopped, sent: electron.sent }));
})().catch((error) => console.log(JSON.stringify({ code: error.code, message: error.message })));
`;

// The channels, rate and samples (full scale 1) of a 16-bit PCM WAV file.
function readWav(file) {
  const bytes = fs.readFileSync(file);
  assert.equal(bytes.toString('latin1', 0, 4), 'RIFF');
  let at = 12;
  let format;
  while (at + 8 <= bytes.length) {
    const id = bytes.toString('latin1', at, at + 4);
    const size = bytes.readUInt32LE(at + 4);
    if (id === 'fmt ') format = { channels: bytes.readUInt16LE(at + 10), rate: bytes.readUInt32LE(at + 12), bits: bytes.readUInt16LE(at + 22) };
    if (id === 'data') {
      assert.equal(format?.bits, 16, 'a 16-bit file');
      const samples = new Float32Array(size / 2);
      for (let i = 0; i < samples.length; i += 1) samples[i] = bytes.readInt16LE(at + 8 + 2 * i) / 32768;
      return { ...format, samples };
    }
    at += 8 + size + (size % 2);
  }
  return assert.fail(`${file} has no data`);
}

const platformTool = (modules) => path.join(modules, ...HOST_PACKAGE.split('/'), 'bin', 'loopwire');

for (const kind of ['pulseaudio', 'pipewire']) {
  const why = !PROJECT ? 'NPM_PROJECT is not set (scripts/npm-packages.sh sets it)' : serverMissing(kind);
  describe(`the installed packages on a real ${kind} server`, { skip: why ?? false }, () => {
    let server;
    before(async () => {
      server = audioServer(kind);
      await server.start();
      await server.heard(server.play(440, -6));
    });
    after(() => server.stop());

    it('records the tone through the platform package\'s tool, found by the client alone', async () => {
      const run = await record(server, PROJECT, 'loopwire');
      assertTone(run);
      assert.equal(run.tool[0], platformTool(path.join(PROJECT, 'node_modules')));
      assert.deepEqual(run.tool.slice(1), ['capture']);
    });

    it('records it from an Electron app\'s resources, through a path under app.asar', { skip: RESOURCES ? false : 'NPM_ELECTRON_RESOURCES is not set' }, async () => {
      const client = path.join(RESOURCES, 'app.asar', 'node_modules', 'loopwire');
      const run = await record(server, RESOURCES, client);
      assertTone(run);
      assert.equal(run.tool[0], platformTool(path.join(RESOURCES, 'app.asar.unpacked', 'node_modules')));
    });

    it('runs the Electron guide\'s example: the system\'s sound and the mic to a WAV file, and levels for a meter', { skip: RESOURCES ? false : 'NPM_ELECTRON_RESOURCES is not set' }, async () => {
      const asar = path.join(RESOURCES, 'app.asar');
      fs.writeFileSync(path.join(asar, 'main.js'), guideExample());
      fs.mkdirSync(path.join(asar, 'node_modules', 'electron'), { recursive: true });
      fs.writeFileSync(path.join(asar, 'node_modules', 'electron', 'index.js'), ELECTRON_STAND_IN);
      fs.mkdirSync(path.join(server.dir, 'music'));
      const child = spawn(process.execPath, ['-e', GUIDE_DRIVER, asar], { cwd: asar, env: server.env, stdio: ['ignore', 'pipe', 'pipe'] });
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (chunk) => { stdout += chunk; });
      child.stderr.on('data', (chunk) => { stderr += chunk; });
      assert.equal(await new Promise((resolve) => child.on('close', resolve)), 0, stderr);
      const result = JSON.parse(stdout);
      assert.equal(result.code, undefined, result.message);
      assert.equal(path.dirname(result.file), path.join(server.dir, 'music'));
      assert.equal(result.stopped.exitCode, 0);
      const levels = result.sent.filter((message) => message.channel === 'levels').map((message) => message.value);
      assert.ok(levels.length >= 2);
      for (const level of levels) {
        assert.deepEqual(level.channels, ['system', 'system', 'mic']);
        assert.equal(level.rmsDb.length, 3);
        assert.equal(level.peakDb.length, 3);
      }
      // The tone at -6 dBFS peak is a sine's RMS of -9 dBFS, in each channel of the system's.
      const last = levels[levels.length - 1];
      assert.ok(Math.abs(last.rmsDb[0] + 9) < 0.5, `system at ${last.rmsDb[0]} dB RMS`);
      assert.ok(Math.abs(last.rmsDb[1] + 9) < 0.5, `system at ${last.rmsDb[1]} dB RMS`);
      const wav = readWav(result.file);
      assert.deepEqual([wav.channels, wav.rate], [3, 48000]);
      assert.equal(wav.samples.length / 3, result.stopped.frames);
      const second = wav.samples.subarray(wav.samples.length - 3 * 48000);
      const level = dB(amplitude(second, 440, 48000, 3, 0));
      assert.ok(Math.abs(level + 6) < 0.5, `440 Hz at ${level.toFixed(2)} dB in the system's channel`);
    });

    it('records it with the linux-arm64 package\'s tool under qemu-user, the client on this machine naming the package it lacks', { skip: !ARM64 ? 'NPM_PROJECT_ARM64 is not set' : (onPath('qemu-aarch64') ? false : 'qemu-aarch64 is not installed') }, async () => {
      const missing = await record(server, ARM64, 'loopwire');
      assert.equal(missing.code, 0, missing.stderr);
      assert.equal(missing.lines[0].code, 'SPAWN_FAILED');
      assert.ok(missing.lines[0].message.includes(`the package ${HOST_PACKAGE}, which holds the tool for ${HOST}, is not installed`),
        missing.lines[0].message);
      // The arm64 tool, run as this machine can: through qemu-aarch64.
      const armTool = path.join(ARM64, 'node_modules', '@loopwire', 'linux-arm64', 'bin', 'loopwire');
      const wrapper = path.join(server.dir, 'loopwire-arm64');
      fs.writeFileSync(wrapper, `#!/bin/sh\nexec qemu-aarch64 ${JSON.stringify(armTool)} "$@"\n`, { mode: 0o755 });
      const run = await record(server, ARM64, 'loopwire', { binary: wrapper });
      assertTone(run);
      assert.deepEqual(run.tool, ['qemu-aarch64', armTool, 'capture']);
    });
  });
}
