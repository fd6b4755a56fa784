'use strict';
// A private audio server for the client's tests against real servers:
// PulseAudio itself, or PipeWire with pipewire-pulse and WirePlumber under a
// D-Bus session of its own, headless, with null sinks and no sound card, in
// a folder of its own. It runs in a process group of its own and is stopped
// by its pid. Players are pacat processes fed a sine, one process a sound,
// so that pids can be left out. The same servers as the tool's own tests
// (tests/support/audio_server.h).

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const PROGRAMS = {
  pulseaudio: ['pulseaudio', 'pactl', 'pacat'],
  pipewire: ['pipewire', 'wireplumber', 'pipewire-pulse', 'dbus-run-session', 'pactl', 'pacat'],
};

const onPath = (program) => (process.env.PATH || '/usr/bin:/bin').split(':')
  .some((folder) => { try { fs.accessSync(path.join(folder, program), fs.constants.X_OK); return true; } catch { return false; } });

// Why a server of this kind cannot run here, or undefined.
function serverMissing(kind) {
  const missing = PROGRAMS[kind].find((program) => !onPath(program));
  return missing === undefined ? undefined : `${missing} is not installed`;
}

// The amplitude of `hz` in `channel` of interleaved samples of `channels`
// channels, full scale 1 (Goertzel); stereo's first channel by default.
function amplitude(samples, hz, rate, channels = 2, channel = 0) {
  let re = 0;
  let im = 0;
  const frames = Math.floor(samples.length / channels);
  for (let f = 0; f < frames; f += 1) {
    re += samples[channels * f + channel] * Math.cos((2 * Math.PI * hz * f) / rate);
    im += samples[channels * f + channel] * Math.sin((2 * Math.PI * hz * f) / rate);
  }
  return (2 * Math.hypot(re, im)) / frames;
}
const dB = (value) => 20 * Math.log10(Math.max(value, 1e-9));

// A server of `kind` ('pulseaudio' or 'pipewire'), not yet started.
function audioServer(kind) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `loopwire-${kind}-`));
  const run = path.join(dir, 'run');
  fs.mkdirSync(run, { mode: 0o700 });
  const socket = kind === 'pulseaudio' ? path.join(run, 'native') : path.join(run, 'pulse', 'native');
  // The environment a client of this server runs with, and nothing else;
  // pipewire-pulse would put its socket in PULSE_RUNTIME_PATH were it set.
  const env = { PATH: '/usr/bin:/bin', HOME: dir, XDG_RUNTIME_DIR: run, PULSE_SERVER: `unix:${socket}`,
    ...(kind === 'pulseaudio' ? { PULSE_RUNTIME_PATH: run } : {}) };
  const players = [];
  let server;

  const pactl = (...args) => {
    const result = spawnSync('pactl', args, { env, encoding: 'utf8' });
    return result.status === 0 ? result.stdout : '';
  };

  // Starts it and waits until it answers with its sinks made, `fast` (48 kHz)
  // the default and `slow` (44.1 kHz) beside it.
  async function start() {
    const log = fs.openSync(path.join(dir, 'server.log'), 'w');
    if (kind === 'pulseaudio') {
      // Each sink keeps its own rate: PulseAudio would otherwise switch an
      // idle 44.1 kHz sink to 48 kHz for a 48 kHz stream.
      fs.mkdirSync(path.join(dir, '.config', 'pulse'), { recursive: true });
      fs.writeFileSync(path.join(dir, '.config', 'pulse', 'daemon.conf'), 'alternate-sample-rate = 44100\navoid-resampling = no\n');
      fs.writeFileSync(path.join(dir, 'server.pa'), [
        `load-module module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
        'load-module module-null-sink sink_name=fast rate=48000 channels=2',
        'load-module module-null-sink sink_name=slow rate=44100 channels=2',
        'set-default-sink fast', ''].join('\n'));
      server = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit',
        `--file=${path.join(dir, 'server.pa')}`], { env, stdio: ['ignore', log, log], detached: true });
    } else {
      server = spawn('dbus-run-session', ['--', 'sh', '-c', 'pipewire & sleep 0.2; wireplumber & pipewire-pulse & wait'],
        { env, stdio: ['ignore', log, log], detached: true });
    }
    fs.closeSync(log);
    for (let tries = 0; tries < 150 && pactl('info') === ''; tries += 1) await sleep(100);
    assert.notEqual(pactl('info'), '', `the private ${kind} server answered (${path.join(dir, 'server.log')})`);
    for (let tries = 0; tries < 100; tries += 1) {
      const sinks = pactl('list', 'short', 'sinks');
      for (const [sink, rate] of [['fast', 48000], ['slow', 44100]]) {
        if (!sinks.includes(`\t${sink}\t`)) pactl('load-module', 'module-null-sink', `sink_name=${sink}`, `rate=${rate}`, 'channels=2');
      }
      pactl('set-default-sink', 'fast');
      if (pactl('get-default-sink').startsWith('fast')) return;
      await sleep(100);
    }
    assert.fail(`the ${kind} server never took its sinks`);
  }

  // A pacat of its own, fed a sine of `hz` at `dbfs` (48 kHz stereo float).
  function play(hz, dbfs) {
    const pacat = spawn('pacat', ['--raw', '--format=float32le', '--rate=48000', '--channels=2', '--latency-msec=60'],
      { env, stdio: ['pipe', 'ignore', 'ignore'] });
    pacat.stdin.on('error', () => {});
    const gain = 10 ** (dbfs / 20);
    let frame = 0;
    const feed = () => {
      const block = new Float32Array(2 * 4800);
      for (let f = 0; f < 4800; f += 1, frame += 1) {
        block[2 * f] = block[2 * f + 1] = gain * Math.sin((2 * Math.PI * hz * frame) / 48000);
      }
      if (pacat.stdin.write(Buffer.from(block.buffer))) setImmediate(feed);
      else pacat.stdin.once('drain', feed);
    };
    feed();
    players.push(pacat);
    return pacat;
  }

  // Waits until the player's stream is on the server.
  async function heard(pacat) {
    for (let tries = 0; tries < 200; tries += 1) {
      if (pactl('list', 'sink-inputs').includes(`application.process.id = "${pacat.pid}"`)) return;
      await sleep(50);
    }
    assert.fail('the player never reached the server');
  }

  function stopPlayers() {
    for (const player of players.splice(0)) player.kill('SIGKILL');
  }

  // The players, then the server's process group, ended by its pid; its
  // folder removed.
  async function stop() {
    stopPlayers();
    if (server && server.exitCode === null && server.signalCode === null) {
      const gone = new Promise((resolve) => server.once('exit', resolve));
      try {
        process.kill(-server.pid, 'SIGTERM');
      } catch {
        // already gone
      }
      let timer;
      await Promise.race([gone, new Promise((resolve) => { timer = setTimeout(resolve, 3000); })]);
      clearTimeout(timer);
    }
    if (server) {
      try {
        process.kill(-server.pid, 'SIGKILL');  // what is left of the group
      } catch {
        // already gone
      }
    }
    fs.rmSync(dir, { recursive: true, force: true });
  }

  return { kind, dir, env, pactl, start, play, heard, stopPlayers, stop };
}

module.exports = { audioServer, serverMissing, onPath, amplitude, dB, sleep };
