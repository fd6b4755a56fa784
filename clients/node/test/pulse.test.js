'use strict';
// The client against the Linux tool (build/loopwire, or the one
// LOOPWIRE_PULSE_TOOL names) and a real, private PulseAudio server (two null
// sinks, no sound card), started once for the file and stopped by its pid:
// `npm run test:pulse`. Without the tool built the file is skipped, saying
// why.

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const loopwire = require('loopwire');
const { rejection } = require('./support');

const TOOL = [process.env.LOOPWIRE_PULSE_TOOL, path.join(__dirname, '../../../build/loopwire')].find(
  (tool) => tool && fs.existsSync(tool));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The amplitude of `hz` in channel 0 of interleaved f32le stereo (Goertzel).
function amplitude(samples, hz, rate) {
  let re = 0;
  let im = 0;
  const frames = samples.length / 2;
  for (let f = 0; f < frames; f += 1) {
    re += samples[2 * f] * Math.cos((2 * Math.PI * hz * f) / rate);
    im += samples[2 * f] * Math.sin((2 * Math.PI * hz * f) / rate);
  }
  return (2 * Math.hypot(re, im)) / frames;
}
const dB = (value) => 20 * Math.log10(Math.max(value, 1e-9));

describe('capture on a real PulseAudio server', { skip: TOOL ? false : 'no Linux tool: build/loopwire is not built' }, () => {
  let dir;
  let server;
  let env;
  const players = [];

  const pactl = (...args) => {
    const result = spawnSync('pactl', args, { env, encoding: 'utf8' });
    return result.status === 0 ? result.stdout : '';
  };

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
  async function heard(pacat) {
    for (let tries = 0; tries < 100; tries += 1) {
      if (pactl('list', 'sink-inputs').includes(`application.process.id = "${pacat.pid}"`)) return;
      await sleep(50);
    }
    assert.fail('the player never reached the server');
  }

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'loopwire-pulse-'));
    const run = path.join(dir, 'run');
    fs.mkdirSync(path.join(dir, '.config', 'pulse'), { recursive: true });
    fs.mkdirSync(run, { mode: 0o700 });
    fs.writeFileSync(path.join(dir, '.config', 'pulse', 'daemon.conf'), 'alternate-sample-rate = 44100\n');
    fs.writeFileSync(path.join(dir, 'server.pa'), [
      `load-module module-native-protocol-unix auth-anonymous=1 socket=${run}/native`,
      'load-module module-null-sink sink_name=fast rate=48000 channels=2',
      'load-module module-null-sink sink_name=slow rate=44100 channels=2',
      'set-default-sink fast', ''].join('\n'));
    env = { PATH: process.env.PATH, HOME: dir, XDG_RUNTIME_DIR: run, PULSE_RUNTIME_PATH: run, PULSE_SERVER: `unix:${run}/native` };
    server = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', `--file=${path.join(dir, 'server.pa')}`],
      { env, stdio: 'ignore', detached: true });
    for (let tries = 0; tries < 150 && pactl('info') === ''; tries += 1) await sleep(100);
    assert.notEqual(pactl('info'), '', 'the private PulseAudio server answered');
  });

  after(() => {
    for (const player of players) player.kill('SIGKILL');
    if (server) {
      try {
        process.kill(-server.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('streams the tone at its level, leaves a process out by its pid, and leaves nothing on the server', async () => {
    play(440, -6);
    const other = play(1000, -6);
    await heard(other);
    const run = await loopwire.capture({ binary: TOOL, env, excludePids: [other.pid] });
    assert.deepEqual(run.format, { sampleRate: 48000, channels: 2, format: 'f32le' });
    const started = new Promise((resolve) => run.events.on('event', (event) => event.event === 'started' && resolve(event)));
    const chunks = [];
    let bytes = 0;
    run.stream.on('data', (chunk) => {
      chunks.push(chunk);
      bytes += chunk.length;
    });
    while (bytes < 48000 * 8 * 3) await sleep(50);
    const { frames } = await run.stop();
    assert.equal((await started).sourceRate, 48000);
    const all = Buffer.concat(chunks);
    const last = new Float32Array(all.buffer.slice(all.byteOffset + all.length - 48000 * 8, all.byteOffset + all.length));
    assert.ok(Math.abs(dB(amplitude(last, 440, 48000)) + 6) < 0.5, `440 Hz at ${dB(amplitude(last, 440, 48000))} dB`);
    assert.ok(dB(amplitude(last, 1000, 48000)) < -60, 'the process left out is not heard');
    assert.ok(frames >= 3 * 48000);
    assert.equal(pactl('list', 'short', 'source-outputs'), '');
  });

  it('says UNSUPPORTED for the route, and NO_AUDIO_SERVER with no server to reach', async () => {
    await rejection(loopwire.check({ binary: TOOL, env }), 'UNSUPPORTED');
    await rejection(loopwire.restore({ originalOutputID: 41 }, { binary: TOOL, env, stateFile: path.join(dir, 'state.json') }),
      'UNSUPPORTED');
    const none = { ...env, PULSE_SERVER: `unix:${path.join(dir, 'none')}` };
    const error = await rejection(loopwire.capture({ binary: TOOL, env: none }), 'NO_AUDIO_SERVER');
    assert.equal(error.message, 'loopwire capture: no audio server: neither PipeWire nor PulseAudio answered');
  });
});
