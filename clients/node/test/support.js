'use strict';
// What the client's test files share: the built tool, world files of their
// own for each test, and the checks of a rejection and of the audio setup.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { before, after } = require('node:test');

const { LoopwireError } = require('loopwire');

const TOOL = path.resolve(process.env.LOOPWIRE_TEST_TOOL || path.join(__dirname, '../../../build/loopwire-simulated'));
const FIXTURES = path.join(__dirname, 'fixtures');

const SPEAKERS = { id: 41, uid: 'BuiltInSpeakerDevice', name: 'Built-in Speakers', output: [2] };
const BLACKHOLE = { id: 52, uid: 'BlackHole2ch_UID', name: 'BlackHole 2ch', output: [2] };
const BASIC = { defaultOutput: 41, nextID: 100, files: [], devices: [SPEAKERS, BLACKHOLE] };
const AGGREGATE = {
  id: 60, uid: 'com.ovra.audio', name: 'Ovra Audio', output: [2, 2],
  aggregate: { private: 0, stacked: 0, subdevices: ['BuiltInSpeakerDevice', 'BlackHole2ch_UID'] },
};

// A scratch folder for the test file, removed after it, and a maker of
// worlds in it: a world file of its own for one test, its trace, a state
// file path beside it, and the options that point the tool at it.
function useScratch() {
  let scratch;
  let worlds = 0;
  before(() => {
    assert.ok(fs.existsSync(TOOL), `the tool is built at ${TOOL} (or name it in LOOPWIRE_TEST_TOOL)`);
    scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'loopwire-client-'));
  });
  after(() => fs.rmSync(scratch, { recursive: true, force: true }));
  return function world(content) {
    const dir = path.join(scratch, `world-${++worlds}`);
    fs.mkdirSync(dir);
    const file = path.join(dir, 'world.json');
    const trace = path.join(dir, 'trace.jsonl');
    fs.writeFileSync(file, JSON.stringify(content));
    return {
      dir,
      stateFile: path.join(dir, 'route.json'),
      options: { binary: TOOL, env: { LOOPWIRE_SIM_WORLD: file, LOOPWIRE_SIM_TRACE: trace } },
      read: () => JSON.parse(fs.readFileSync(file, 'utf8')),
      // The audio calls of one kind that every run so far has made.
      calls: (op) => (fs.existsSync(trace) ? fs.readFileSync(trace, 'utf8').trim().split('\n').map((line) => JSON.parse(line)) : [])
        .filter((line) => line.op === op),
    };
  };
}

// The tool's aggregates that are still alive (not being destroyed).
const liveAggregates = (w) => w.read().devices.filter((d) => d.uid.startsWith('com.ovra.audio') && !d.destroyedAtMs);

const device = (w, id) => w.read().devices.find((d) => d.id === id);

// Asserts that the promise rejects with a LoopwireError of that code, and returns the error.
async function rejection(promise, code) {
  const error = await promise.then(() => assert.fail(`resolved; expected ${code}`), (e) => e);
  assert.ok(error instanceof LoopwireError, `a LoopwireError, not ${error}`);
  assert.ok(error instanceof Error);
  assert.equal(error.code, code, error.message);
  return error;
}

module.exports = {
  TOOL, FIXTURES, SPEAKERS, BLACKHOLE, BASIC, AGGREGATE, useScratch, liveAggregates, device, rejection,
};
