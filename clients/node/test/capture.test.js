'use strict';
// capture(): the tool's stream through the client, against the simulated
// audio system's taps: the format, whole frames, the events, stop(), the
// errors before the start, and the tool ending with its caller.

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it } = require('node:test');

const loopwire = require('loopwire');
const { FIXTURES, SPEAKERS, useScratch, rejection } = require('./support');

const world = useScratch();
const PLAYING = { defaultOutput: 41, nextID: 100, files: [], devices: [SPEAKERS],
  playing: [{ pid: 501, parent: 1, tone: 440, dbfs: -6 }] };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Nothing of a capture is left: no tap, and every aggregate destroyed.
const leftBehind = (w) => {
  const now = w.read();
  return [...(now.taps ?? []), ...now.devices.filter((d) => d.aggregate && !d.destroyedAtMs)];
};

describe('capture', () => {
  // A tool that ignores the end of its standard input: SIGTERM asks it next,
  // except on Windows, where a signal is no request and the tool is ended
  // after the bound.
  for (const [platform, signals, exitCode] of [['linux', 'TERM\n', 0], ['win32', '', null]]) {
    it(`stop() of a tool that does not stop when its input ends, as on ${platform}`, async (t) => {
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'loopwire-stop-'));
      t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
      const log = path.join(dir, 'signals');
      fs.writeFileSync(log, '');
      const real = Object.getOwnPropertyDescriptor(process, 'platform');
      Object.defineProperty(process, 'platform', { value: platform });
      t.after(() => Object.defineProperty(process, 'platform', real));
      const run = await loopwire.capture({ binary: path.join(FIXTURES, 'ignores-stdin.sh'), env: { SIGNAL_LOG: log } });
      run.stream.resume();
      const began = Date.now();
      const end = await run.stop();
      const took = Date.now() - began;
      assert.equal(fs.readFileSync(log, 'utf8'), signals);
      assert.deepEqual(end, { frames: null, exitCode });
      assert.ok(took >= 900 && took < 3200, `stop() took ${took} ms`);
    });
  }

  it('streams whole frames in the format asked, with its events, until stop()', async () => {
    const w = world(PLAYING);
    const run = await loopwire.capture({ ...w.options, channels: 1, format: 's16le', rate: 16000 });
    assert.deepEqual(run.format, { sampleRate: 16000, channels: 1, format: 's16le' });
    const seen = [];
    run.events.on('event', (event) => seen.push(event));
    let bytes = 0;
    let split = false;
    run.stream.on('data', (chunk) => {
      bytes += chunk.length;
      split = split || chunk.length % 2 !== 0;
    });
    await sleep(400);
    const end = await run.stop();
    assert.equal(end.exitCode, 0);
    assert.equal(split, false, 'a chunk held part of a frame');
    assert.equal(end.frames, bytes / 2, 'the frames the tool wrote all came through');
    assert.ok(bytes / 2 > 16000 * 0.2, `${bytes} bytes in 400 ms`);
    assert.equal(seen[0].event, 'started');
    assert.deepEqual(seen.at(-1), { event: 'stopped', reason: 'stdin', frames: end.frames });
    assert.deepEqual(seen.filter((e) => e.event === 'level'), [], 'levels only when asked for');
    assert.deepEqual(leftBehind(w), []);
  });

  it('keeps its memory with a consumer that stops reading, and the tool says what it dropped', async () => {
    const w = world(PLAYING);
    const run = await loopwire.capture({ ...w.options, env: { ...w.options.env, LOOPWIRE_SIM_SPEED: '8' } });
    const seen = [];
    run.events.on('event', (event) => seen.push(event));
    const before = process.memoryUsage().rss;
    await sleep(7500);  // 60 s of sound at eight times speed, none of it read
    const grown = process.memoryUsage().rss - before;
    run.stream.resume();
    await sleep(300);
    await run.stop();
    assert.ok(grown < 16 * 1024 * 1024, `the client grew by ${grown} bytes`);
    const dropped = seen.filter((e) => e.event === 'dropped');
    assert.ok(dropped.length > 0, JSON.stringify(seen));
    assert.ok(dropped.every((e) => Number.isInteger(e.frame) && e.frames > 0), JSON.stringify(dropped));
  });

  it('stop() settles within its bound after the consumer paused the stream, dropping what came after', async () => {
    const w = world(PLAYING);
    const run = await loopwire.capture({ ...w.options, env: { ...w.options.env, LOOPWIRE_SIM_SPEED: '8' } });
    let bytes = 0;
    run.stream.on('data', (chunk) => { bytes += chunk.length; });
    await sleep(300);
    run.stream.pause();
    await sleep(700);  // the pipes fill, and the tool drops what its ring cannot hold
    const started = Date.now();
    const end = await Promise.race([run.stop(), sleep(10000).then(() => 'unsettled')]);
    const took = Date.now() - started;
    assert.notEqual(end, 'unsettled', 'stop() never settled');
    assert.ok(took < 3200, `stop() took ${took} ms`);
    assert.equal(end.exitCode, 0);
    // The stream ends with what it held; what the tool wrote after is counted, not kept.
    const ended = new Promise((resolve) => run.stream.once('end', resolve));
    run.stream.resume();
    await Promise.race([ended, sleep(2000).then(() => assert.fail('the stream never ended'))]);
    assert.ok(Number.isInteger(end.frames) && end.frames * 8 > bytes, `the tool wrote ${end.frames} frames, ${bytes} bytes came`);
    assert.deepEqual(leftBehind(w), []);
  });

  it('passes the levels on, each second, when asked for', async () => {
    const w = world(PLAYING);
    const run = await loopwire.capture({ ...w.options, levels: true, env: { ...w.options.env, LOOPWIRE_SIM_SPEED: '8' } });
    const levels = [];
    run.events.on('event', (event) => { if (event.event === 'level') levels.push(event); });
    run.stream.resume();
    await sleep(500);
    await run.stop();
    assert.ok(levels.length >= 2, JSON.stringify(levels));
    assert.deepEqual(levels[1], { event: 'level', frame: 48000, peakDb: [-6, -6], rmsDb: [-9, -9] });
    await assert.rejects(loopwire.capture({ ...w.options, levels: 'yes' }), TypeError);
  });

  it('gives a usage reply\'s detail as err.detail', async () => {
    const w = world(PLAYING);
    const fake = require('node:path').join(w.dir, 'usage.sh');
    require('node:fs').writeFileSync(fake, '#!/bin/sh\necho \'{"error":"usage: loopwire capture [--rate HZ]","detail":"--rate 7: a whole number from 8000 to 192000"}\'\nexit 1\n', { mode: 0o755 });
    const error = await rejection(loopwire.capture({ ...w.options, binary: fake }), 'USAGE');
    assert.equal(error.detail, '--rate 7: a whole number from 8000 to 192000');
    assert.deepEqual(error.reply, { error: 'usage: loopwire capture [--rate HZ]', detail: '--rate 7: a whole number from 8000 to 192000' });
    assert.equal(loopwire.version, require('../package.json').version);
  });

  for (const [name, content, code, status] of [
    ['an older macOS', { ...PLAYING, tapsAvailable: false }, 'CAPTURE_UNAVAILABLE', undefined],
    ['a refused tap', { ...PLAYING, faults: { tapCreate: 'nope' } }, 'TAP_FAILED', 1852797029],
    ['a refused aggregate', { ...PLAYING, faults: { create: -50 } }, 'AGGREGATE_FAILED', -50],
    ['a refused start', { ...PLAYING, faults: { ioStart: 'stop' } }, 'START_FAILED', 1937010544],
  ]) {
    it(`rejects ${name} with ${code}`, async () => {
      const w = world(content);
      const error = await rejection(loopwire.capture(w.options), code);
      assert.equal(error.status, status);
      assert.equal(error.exitCode, 1);
      assert.deepEqual(leftBehind(w), []);
    });
  }

  it('writes a WAV file of the length asked, and the tool stops by itself', async () => {
    const w = world(PLAYING);
    const file = require('node:path').join(w.dir, 'out.wav');
    const run = await loopwire.capture({ ...w.options, output: file, duration: 0.5, format: 's16le', channels: 1 });
    const stopped = new Promise((resolve) => run.events.on('event', (event) => event.event === 'stopped' && resolve(event)));
    const chunks = [];
    run.stream.on('data', (chunk) => chunks.push(chunk));
    assert.deepEqual(await stopped, { event: 'stopped', reason: 'duration', frames: 24000 });
    assert.deepEqual(await run.stop(), { frames: 24000, exitCode: 0 });
    assert.equal(Buffer.concat(chunks).length, 0, 'the stream carries nothing');
    const wav = require('node:fs').readFileSync(file);
    assert.equal(wav.toString('latin1', 0, 4), 'RIFF');
    assert.equal(wav.readUInt32LE(40), 24000 * 2);
    assert.equal(wav.length, 44 + 24000 * 2);
    assert.deepEqual(leftBehind(w), []);
  });

  it('runs the examples: a WAV file of the seconds asked, and a meter of the tone', async () => {
    const w = world(PLAYING);
    const file = require('node:path').join(w.dir, 'example.wav');
    const env = { ...process.env, ...w.options.env, LOOPWIRE_BINARY: w.options.binary };
    const examples = require('node:path').join(__dirname, '..', 'examples');
    const wav = require('node:child_process').spawnSync(process.execPath, [`${examples}/capture-wav.js`, file, '1'], { env, encoding: 'utf8' });
    assert.equal(wav.status, 0, wav.stderr);
    assert.equal(wav.stdout, `${file}: 48000 frames at 48000 Hz\n`);
    assert.equal(require('node:fs').statSync(file).size, 44 + 48000 * 4);
    const meter = spawn(process.execPath, [`${examples}/meter.js`], { env: { ...env, LOOPWIRE_SIM_SPEED: '4' }, stdio: ['ignore', 'pipe', 'pipe'] });
    let drawn = '';
    meter.stdout.on('data', (chunk) => { drawn += chunk; });
    for (let waited = 0; !drawn.includes('\n\n') && waited < 200; waited += 1) await sleep(50);
    meter.kill('SIGINT');
    await new Promise((resolve) => meter.on('close', resolve));
    assert.match(drawn, /^ch1 #{34}\.{6} {3}-9\.0 dB {2}peak -6\.0\nch2 /, drawn);
    assert.match(drawn, /[0-9]+ frames\n$/);
    assert.deepEqual(leftBehind(w), []);
  });

  it('adds the mic as one more channel, named in the layout, and says when there is no input', async () => {
    const MIC = { id: 43, uid: 'Mic', name: 'Mic', input: [1], rate: 16000, inputTone: { tone: 1000, dbfs: -20 } };
    const w = world({ ...PLAYING, devices: [SPEAKERS, MIC], defaultInput: 43 });
    const run = await loopwire.capture({ ...w.options, mic: true, channels: 1, format: 's16le' });
    assert.deepEqual(run.format, { sampleRate: 48000, channels: 2, format: 's16le', layout: ['system', 'mic'] });
    const started = new Promise((resolve) => run.events.on('event', (event) => event.event === 'started' && resolve(event)));
    run.stream.resume();
    assert.equal((await started).micRate, 16000);
    await run.stop();
    assert.deepEqual(leftBehind(w), []);
    const none = world(PLAYING);
    const error = await rejection(loopwire.capture({ ...none.options, mic: true }), 'NO_DEFAULT_INPUT');
    assert.equal(error.exitCode, 1);
    await assert.rejects(loopwire.capture({ mic: 'yes' }), TypeError);
  });

  it('refuses options the tool would not take, before it runs', async () => {
    for (const options of [{ rate: 7999 }, { channels: 3 }, { format: 'mp3' }, { excludePids: [0] },
      { includePids: [5], excludeTrees: [6] }, { output: '' }, { output: 'a\0b' }, { duration: 0 }, { duration: 86400.5 },
      { duration: 1.0005 }, { duration: '2' }]) {
      await assert.rejects(loopwire.capture(options), TypeError, JSON.stringify(options));
    }
  });

  it('hands on a line of the tool\'s that is not JSON as a diagnostic event', async () => {
    const w = world({ ...PLAYING, devicez: [] });
    const run = await loopwire.capture(w.options);
    const seen = [];
    run.events.on('event', (event) => seen.push(event));
    run.stream.resume();
    await sleep(200);
    await run.stop();
    assert.ok(seen.some((e) => e.event === 'diagnostic' && /unknown keys "devicez"/.test(e.message)), JSON.stringify(seen));
  });

  it('ends the tool when its caller dies, leaving nothing', async () => {
    const w = world(PLAYING);
    const caller = spawn(process.execPath, ['-e', `
      require(${JSON.stringify(require.resolve('loopwire'))}).capture(${JSON.stringify(w.options)})
        .then((run) => { run.stream.resume(); process.stdout.write('started\\n'); setInterval(() => {}, 1000); });`],
    { stdio: ['ignore', 'pipe', 'inherit'] });
    await new Promise((resolve) => caller.stdout.on('data', resolve));
    assert.equal(w.read().taps.length, 1, 'the tap is there while the caller runs');
    caller.kill('SIGKILL');
    let left = leftBehind(w);
    for (const until = Date.now() + 3000; left.length > 0 && Date.now() < until; left = leftBehind(w)) await sleep(50);
    assert.deepEqual(left, []);
  });
});
