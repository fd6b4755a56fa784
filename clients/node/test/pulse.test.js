'use strict';
// The client against the Linux tool (build/loopwire, or the one
// LOOPWIRE_PULSE_TOOL names) and a real, private server, PulseAudio and then
// PipeWire (two null sinks, no sound card; see audio-server.js), each
// started once for its suite and stopped by its pid: `npm run test:pulse`.
// Without the tool built, or a server's programs, a suite is skipped, saying
// why.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const loopwire = require('loopwire');
const { audioServer, serverMissing, amplitude, dB, sleep } = require('./audio-server');
const { rejection } = require('./support');

const TOOL = [process.env.LOOPWIRE_PULSE_TOOL, path.join(__dirname, '../../../build/loopwire')].find(
  (tool) => tool && fs.existsSync(tool));

for (const kind of ['pulseaudio', 'pipewire']) {
  describe(`capture on a real ${kind} server`, { skip: !TOOL ? 'no Linux tool: build/loopwire is not built' : serverMissing(kind) ?? false }, () => {
    let server;
    let env;
    let dir;
    const play = (...args) => server.play(...args);
    const heard = (pacat) => server.heard(pacat);
    const pactl = (...args) => server.pactl(...args);

    before(async () => {
      server = audioServer(kind);
      ({ env, dir } = server);
      await server.start();
    });

    after(() => server.stop());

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
      const none = { ...env, PULSE_SERVER: `unix:${path.join(dir, 'none')}`, XDG_RUNTIME_DIR: path.join(dir, 'none') };
      const error = await rejection(loopwire.capture({ binary: TOOL, env: none }), 'NO_AUDIO_SERVER');
      assert.equal(error.message, 'loopwire capture: no audio server: neither PipeWire nor PulseAudio answered');
    });
  });
}
