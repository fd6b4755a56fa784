'use strict';
// The client against the built tool and the simulated audio system, and
// against stand-in programs that break the tool's protocol.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');

const loopwire = require('loopwire');
const { LoopwireError } = loopwire;

const {
  TOOL, FIXTURES, SPEAKERS, BLACKHOLE, BASIC, AGGREGATE, useScratch, liveAggregates, device, rejection,
} = require('./support');

const world = useScratch();

describe('check', () => {
  it('reports the BlackHole device of the demo world', async () => {
    const result = await loopwire.check({ binary: TOOL, env: { LOOPWIRE_SIM_WORLD: '' } });
    assert.deepEqual(result, { installed: true, deviceUID: 'BlackHole2ch_UID', deviceName: 'BlackHole 2ch' });
  });

  it('reports a driver without a device, and nothing at all', async () => {
    const driverOnly = world({ ...BASIC, devices: [SPEAKERS], files: ['/Library/Audio/Plug-Ins/HAL/BlackHole16ch.driver'] });
    assert.deepEqual(await loopwire.check(driverOnly.options), { installed: true, deviceUID: '', deviceName: '' });
    const nothing = world({ ...BASIC, devices: [SPEAKERS] });
    assert.deepEqual(await loopwire.check(nothing.options), { installed: false, deviceUID: '', deviceName: '' });
  });

  it('finds the tool through LOOPWIRE_BINARY when no binary is given', async () => {
    const saved = process.env.LOOPWIRE_BINARY;
    process.env.LOOPWIRE_BINARY = TOOL;
    try {
      assert.equal((await loopwire.check({ env: { LOOPWIRE_SIM_WORLD: '' } })).installed, true);
    } finally {
      if (saved === undefined) delete process.env.LOOPWIRE_BINARY;
      else process.env.LOOPWIRE_BINARY = saved;
    }
  });
});

describe('create', () => {
  it('builds the aggregate, makes it the default and returns the route', async () => {
    const w = world(BASIC);
    const route = await loopwire.create(w.options);
    assert.deepEqual(route, { deviceID: 100, originalOutputID: 41, blackholeUID: 'BlackHole2ch_UID', outputSet: true });
    assert.equal(w.read().defaultOutput, 100);
  });

  it('keeps a refused default output a success', async () => {
    const w = world({ ...BASIC, faults: { defaultOutputSet: 'nope' } });
    assert.equal((await loopwire.create(w.options)).outputSet, false);
  });

  const failures = [
    ['BLACKHOLE_NOT_FOUND', { ...BASIC, devices: [SPEAKERS] }, { error: 'BlackHole not found' }],
    ['NO_DEFAULT_OUTPUT', { ...BASIC, defaultOutput: 0 }, { error: 'no default output' }],
    ['CREATE_FAILED', { ...BASIC, faults: { create: -50 } }, { error: 'create failed (status -50)' }],
  ];
  for (const [code, content, reply] of failures) {
    it(`rejects with ${code}`, async () => {
      const w = world(content);
      const error = await rejection(loopwire.create({ ...w.options, stateFile: w.stateFile }), code);
      assert.deepEqual(error.reply, reply);
      assert.equal(error.exitCode, 1);
      assert.equal(error.signal, null);
      assert.equal(error.stderr, '');
      assert.equal(fs.existsSync(w.stateFile), false);
    });
  }

  // On a Mac an earlier aggregate's destruction can outlast the tool's pause,
  // and its UID stays taken meanwhile: create answers 'nope' until it is gone.
  const slowDestroy = [
    ['retries \'nope\' until the earlier aggregate is gone', { destroyLatencyMs: 900 }, {}, null, [2, 8]],
    ['rejects with the last \'nope\' once createRetryMs has passed', { destroyLatencyMs: 60000 }, {}, 1852797029, [3, 12]],
    ['does not retry with createRetryMs 0', { destroyLatencyMs: 900 }, { createRetryMs: 0 }, 1852797029, [1, 1]],
    ['retries no other status', { faults: { create: -50 } }, {}, -50, [1, 1]],
  ];
  for (const [name, extra, options, status, [fewest, most]] of slowDestroy) {
    it(name, async () => {
      const w = world({ ...BASIC, devices: [SPEAKERS, BLACKHOLE, AGGREGATE], ...extra });
      const started = Date.now();
      const outcome = await loopwire.create({ ...w.options, ...options }).then((route) => route, (error) => error);
      const took = Date.now() - started;
      const creates = w.calls('create').length;
      assert.ok(creates >= fewest && creates <= most, `${creates} create calls`);
      if (status === null) {
        assert.equal(outcome.deviceID, 100);
        assert.equal(w.read().defaultOutput, 100);
        return;
      }
      assert.ok(outcome instanceof LoopwireError && outcome.code === 'CREATE_FAILED', String(outcome));
      assert.equal(outcome.status, status);
      if (creates > 1) assert.ok(took >= 2000 && took < 4000, `gave up after ${took} ms`);
    });
  }

  it('tells a world file that is not there by the tool\'s standard error', async () => {
    const missing = path.join(world(BASIC).dir, 'no-such-world.json');
    const error = await rejection(loopwire.create({ binary: TOOL, env: { LOOPWIRE_SIM_WORLD: missing } }),
      'BLACKHOLE_NOT_FOUND');
    assert.equal(error.stderr,
      `loopwire (simulated audio system): ${missing}: no such file; every audio call answers 'stop'\n`);
    assert.equal(fs.existsSync(`${missing}.lock`), false);
  });

  it('hands on the tool\'s standard error of a successful run as a process warning, the result as it is', async () => {
    const w = world({ ...BASIC, devicez: [] });
    const warned = new Promise((resolve) => process.once('warning', resolve));
    assert.deepEqual(await loopwire.check(w.options), { installed: true, deviceUID: 'BlackHole2ch_UID', deviceName: 'BlackHole 2ch' });
    const warning = await warned;
    assert.equal(warning.code, 'LOOPWIRE_TOOL_STDERR');
    assert.match(warning.message, /^loopwire check: loopwire \(simulated audio system\): .*world\.json: unknown keys "devicez"; they are ignored$/);
  });

  it('reads the audio system\'s status of a failed create as a number', async () => {
    const w = world({ ...BASIC, faults: { create: 'nope' } });
    const error = await rejection(loopwire.create(w.options), 'CREATE_FAILED');
    assert.equal(error.status, 1852797029);
  });
});

describe('restore', () => {
  it('puts the default back and destroys the aggregate, with the route or the ids', async () => {
    const w = world(BASIC);
    const route = await loopwire.create(w.options);
    assert.equal(await loopwire.restore(route, w.options), undefined);
    assert.equal(w.read().defaultOutput, 41);
    assert.ok(device(w, 100).destroyedAtMs, 'the aggregate is being destroyed');

    const again = world(BASIC);
    await loopwire.create(again.options);
    await loopwire.restore({ originalOutputID: 41 }, again.options);  // the tool finds its aggregate itself
    assert.ok(device(again, 100).destroyedAtMs);
  });

  for (const route of [{}, { originalOutputID: -1 }, { originalOutputID: 4.5 }, { originalOutputID: 'forty-one' },
    { originalOutputID: 2 ** 32 }, { originalOutputID: 41, deviceID: -1 }, { originalOutputID: 41, deviceID: '100' }]) {
    it(`rejects ${JSON.stringify(route)} with USAGE before the tool runs`, async () => {
      const w = world({ ...BASIC, defaultOutput: 52 });
      const error = await rejection(loopwire.restore(route, w.options), 'USAGE');
      assert.deepEqual(error.reply, { error: 'usage: loopwire restore <originalOutputID> [aggregateID]' });
      assert.equal(w.read().defaultOutput, 52);
      assert.deepEqual([...w.calls('get'), ...w.calls('set')], [], 'the tool ran');
    });
  }

  it('rejects a route that is not an object', async () => {
    await assert.rejects(loopwire.restore(null, { binary: TOOL }), TypeError);
  });
});

describe('a tool that breaks the protocol', () => {
  const broken = [
    ['two-lines.sh', 'check', 'BAD_REPLY'],
    ['not-json.sh', 'check', 'BAD_REPLY'],
    ['no-line-feed.sh', 'check', 'BAD_REPLY'],
    ['wrong-key-order.sh', 'check', 'BAD_REPLY'],
    ['crlf.sh', 'check', 'BAD_REPLY'],
    ['duplicate-key.sh', 'check', 'BAD_REPLY'],
    ['leading-blank.sh', 'check', 'BAD_REPLY'],
    ['error-with-status-0.sh', 'create', 'BAD_REPLY'],
    ['success-with-status-1.sh', 'check', 'BAD_REPLY'],
    ['general-usage.sh', 'check', 'USAGE'],
    ['kills-itself.sh', 'check', 'CRASHED'],
  ];
  for (const [script, command, code] of broken) {
    it(`${script} makes ${command} reject with ${code}`, async () => {
      const error = await rejection(loopwire[command]({ binary: path.join(FIXTURES, script) }), code);
      if (code === 'CRASHED') assert.equal(error.signal, 'SIGSEGV');
    });
  }

  it('a reply of another command is not mistaken for this one\'s', async () => {
    const checkReply = { binary: path.join(FIXTURES, 'check-reply.sh') };
    assert.equal((await loopwire.check(checkReply)).installed, false);
    await rejection(loopwire.create(checkReply), 'BAD_REPLY');
    await rejection(loopwire.restore({ originalOutputID: 41 }, checkReply), 'BAD_REPLY');
  });

  it('kills a tool that floods its output at once and rejects with BAD_REPLY', async () => {
    const started = Date.now();
    const before = process.memoryUsage().rss;
    const error = await rejection(loopwire.check({ binary: path.join(FIXTURES, 'floods-stdout.sh'), timeoutMs: 10000 }),
      'BAD_REPLY');
    assert.ok(Date.now() - started < 2000, `rejected after ${Date.now() - started} ms`);
    assert.equal(error.signal, 'SIGKILL');
    assert.match(error.message, /more than 65536 bytes/);
    assert.ok(process.memoryUsage().rss - before < 64 * 1024 * 1024, 'the flood was not kept');
  });

  it('kills a tool that floods its standard error, keeping the first 64 KiB, and rejects with BAD_REPLY', async () => {
    const started = Date.now();
    const error = await rejection(loopwire.check({ binary: path.join(FIXTURES, 'floods-stderr.sh'), timeoutMs: 10000 }),
      'BAD_REPLY');
    assert.ok(Date.now() - started < 2000, `rejected after ${Date.now() - started} ms`);
    assert.equal(error.signal, 'SIGKILL');
    assert.match(error.message, /more than 65536 bytes to standard error/);
    assert.equal(error.stderr, 'x'.repeat(65536));
  });

  it('a missing binary rejects with SPAWN_FAILED and its cause', async () => {
    const error = await rejection(loopwire.check({ binary: path.join(world(BASIC).dir, 'no-such-tool') }), 'SPAWN_FAILED');
    assert.equal(error.cause.code, 'ENOENT');
  });

  for (const binary of ['', 'loop\0wire', 42]) {
    it(`a binary of ${JSON.stringify(binary)} rejects with SPAWN_FAILED, not a TypeError of its own`, async () => {
      const error = await rejection(loopwire.check({ binary }), 'SPAWN_FAILED');
      assert.ok(error.cause instanceof TypeError);
    });
  }
});

describe('time-out', () => {
  it('kills a tool that does not answer in time, soon after the limit, and leaves the world free', async () => {
    const w = world({ ...BASIC, delaysMs: { create: 5000 } });
    const before = fs.readFileSync(path.join(w.dir, 'world.json'), 'utf8');
    const started = Date.now();
    const error = await rejection(loopwire.create({ ...w.options, timeoutMs: 300 }), 'TIMEOUT');
    const waited = Date.now() - started;
    assert.ok(waited >= 300 && waited < 1500, `rejected after ${waited} ms`);
    assert.equal(error.signal, 'SIGKILL');

    const next = Date.now();
    assert.equal((await loopwire.check(w.options)).installed, true);
    assert.ok(Date.now() - next < 1500, 'the next run was not held up by a leftover process');
    assert.equal(fs.readFileSync(path.join(w.dir, 'world.json'), 'utf8'), before);
  });

  it('settles with the reply of a tool that has exited, soon, while a process it left holds its output, and kills that', async () => {
    const pidFile = path.join(world(BASIC).dir, 'leftover.pid');
    const started = Date.now();
    const reply = await loopwire.check({ binary: path.join(FIXTURES, 'leaves-output-open.sh'), timeoutMs: 5000,
      env: { LEFTOVER_PID_FILE: pidFile } });
    assert.deepEqual(reply, { installed: false, deviceUID: '', deviceName: '' });
    assert.ok(Date.now() - started < 1500, `settled after ${Date.now() - started} ms`);
    const leftover = Number(fs.readFileSync(pidFile, 'utf8'));
    await new Promise((resolve) => setTimeout(resolve, 100));
    const state = spawnSync('ps', ['-o', 'stat=', '-p', String(leftover)], { encoding: 'utf8' }).stdout.trim();
    assert.ok(state === '' || state.startsWith('Z'), `the leftover is gone, not ${state}`);
  });

  it('takes the answer of a tool that answered in time, though the event loop was busy past the limit', async () => {
    const w = world({ ...BASIC, delaysMs: { create: 100 } });  // answers while the loop is busy
    const pending = loopwire.create({ ...w.options, timeoutMs: 300 });
    await new Promise((resolve) => setImmediate(resolve));  // the tool has started, its timer runs
    for (const until = Date.now() + 1200; Date.now() < until;);  // busy: no timer, no I/O
    const route = await pending;
    assert.equal(route.deviceID, 100);
    assert.equal(w.read().defaultOutput, 100);
  });

  for (const timeoutMs of [0, -1, NaN, 2 ** 31, Infinity]) {
    it(`rejects a time-out of ${timeoutMs} with a TypeError`, async () => {
      await assert.rejects(loopwire.check({ binary: TOOL, timeoutMs }), TypeError);
    });
  }
});

describe('withRoute', () => {
  it('resolves with fn\'s result and restores', async () => {
    const w = world(BASIC);
    const result = await loopwire.withRoute(async (route) => {
      assert.equal(w.read().defaultOutput, route.deviceID);
      return 'recorded';
    }, w.options);
    assert.equal(result, 'recorded');
    assert.equal(w.read().defaultOutput, 41);
    assert.ok(device(w, 100).destroyedAtMs);
  });

  it('restores after fn throws, and rejects with fn\'s own error', async () => {
    const w = world(BASIC);
    const thrown = new Error('recording failed');
    const error = await loopwire.withRoute(() => { throw thrown; }, { ...w.options, stateFile: w.stateFile })
      .then(() => assert.fail('resolved'), (e) => e);
    assert.equal(error, thrown);
    assert.equal(w.read().defaultOutput, 41);
    assert.ok(device(w, 100).destroyedAtMs);
    assert.equal(fs.existsSync(w.stateFile), false);
  });

  it('never runs fn when create fails', async () => {
    const w = world({ ...BASIC, devices: [SPEAKERS] });
    let ran = false;
    await rejection(loopwire.withRoute(() => { ran = true; }, w.options), 'BLACKHOLE_NOT_FOUND');
    assert.equal(ran, false);
  });
});

describe('state file and recover', () => {
  it('create saves the route atomically and restore removes it', async () => {
    const w = world(BASIC);
    const route = await loopwire.create({ ...w.options, stateFile: w.stateFile });
    const record = JSON.parse(fs.readFileSync(w.stateFile, 'utf8'));
    assert.deepEqual(record.route, route);
    assert.equal(record.owner.pid, process.pid);
    assert.deepEqual(fs.readdirSync(w.dir).filter((name) => name.endsWith('.tmp')), []);
    await loopwire.restore(route, { ...w.options, stateFile: w.stateFile });
    assert.equal(fs.existsSync(w.stateFile), false);
  });

  it('recovers a caller that crashed between create and restore', async () => {
    const w = world(BASIC);
    const options = { ...w.options, stateFile: w.stateFile };
    const crash = spawnSync(process.execPath, ['-e', `
      require(${JSON.stringify(require.resolve('loopwire'))})
        .create(${JSON.stringify(options)})
        .then(() => process.kill(process.pid, 'SIGKILL'));`]);
    assert.equal(crash.signal, 'SIGKILL', String(crash.stderr));
    assert.equal(w.read().defaultOutput, 100, 'the crashed caller left its route in place');

    assert.equal(await loopwire.recover(options), true);
    assert.equal(w.read().defaultOutput, 41);
    assert.ok(device(w, 100).destroyedAtMs);
    assert.equal(fs.existsSync(w.stateFile), false);
    assert.equal(await loopwire.recover(options), false);
  });

  for (const [name, text] of [['not JSON', '{"deviceID":10'], ['no original output', '{"deviceID":100}'],
    ['an id out of range', '{"originalOutputID":-41}'], ['a create record without pids', '{"creating":{"callerPid":1}}']]) {
    it(`leaves a state file with ${name} in place and rejects with BAD_STATE`, async () => {
      const w = world(BASIC);
      fs.writeFileSync(w.stateFile, text);
      await rejection(loopwire.recover({ ...w.options, stateFile: w.stateFile }), 'BAD_STATE');
      assert.equal(fs.readFileSync(w.stateFile, 'utf8'), text);
      assert.equal(w.read().defaultOutput, 41, 'the audio system was not touched');
    });
  }

  it('rejects before the tool runs when the state file cannot be written, and names it', async () => {
    const w = world(BASIC);
    const stateFile = path.join(w.dir, 'missing-folder', 'route.json');
    const error = await loopwire.create({ ...w.options, stateFile }).then(() => assert.fail('resolved'), (e) => e);
    assert.equal(error.code, 'ENOENT');
    assert.equal(error.path, stateFile);
    assert.ok(error.message.includes(stateFile) && !error.message.includes('.tmp'), error.message);
    assert.equal(w.read().defaultOutput, 41);
    assert.equal(device(w, 100), undefined, 'nothing was created');
  });

  // A caller killed while its create runs: the tool goes on and makes the
  // aggregate the default after the caller has gone.
  it('recovers a caller killed during a slow create, once its tool has finished', async () => {
    const w = world({ ...BASIC, delaysMs: { create: 1500 } });
    const options = { ...w.options, stateFile: w.stateFile };
    const crash = spawnSync(process.execPath, ['-e', `
      require(${JSON.stringify(require.resolve('loopwire'))}).create(${JSON.stringify(options)});
      setTimeout(() => process.kill(process.pid, 'SIGKILL'), 500);`]);
    assert.equal(crash.signal, 'SIGKILL', String(crash.stderr));
    const record = JSON.parse(fs.readFileSync(w.stateFile, 'utf8'));
    assert.equal(record.routeLock, true, 'the record was written under the route lock');

    // The dead caller's tool holds the route lock until it ends: recover()
    // waits for it, and settles the route that tool made.
    assert.equal(await loopwire.recover(options), true);
    assert.equal(w.read().defaultOutput, 41);
    assert.deepEqual(liveAggregates(w), []);
    assert.ok(w.calls('create').length >= 2, 'the dead caller\'s create ran to its end first');
    assert.equal(fs.existsSync(w.stateFile), false);
  });

  const HEADPHONES = { id: 47, uid: 'Headphones', name: 'Headphones', output: [2] };
  const LEFT_AS_DEFAULT = { ...BASIC, defaultOutput: 60, nextID: 101, devices: [SPEAKERS, BLACKHOLE, AGGREGATE] };
  const records = [
    ['a create whose tool never started', { toolPids: [] }, BASIC, 41],
    ['a create whose tool was killed after making the aggregate the default', { toolPids: [2 ** 22 + 1] },
      LEFT_AS_DEFAULT, 41],
    ['a create that replaced a route, to the original output that route named', { toolPids: [], originalOutputID: 47 },
      { ...LEFT_AS_DEFAULT, devices: [SPEAKERS, HEADPHONES, BLACKHOLE, AGGREGATE] }, 47],
  ];
  for (const [name, creating, content, restored] of records) {
    it(`recovers ${name}`, async () => {
      const w = world(content);
      const dead = spawnSync(process.execPath, ['-e', 'console.log(process.pid)']);
      fs.writeFileSync(w.stateFile, JSON.stringify({
        creating: { callerPid: Number(String(dead.stdout)), startedAt: Date.now() - 60000, boundMs: 12000, ...creating },
      }));
      assert.equal(await loopwire.recover({ ...w.options, stateFile: w.stateFile }), true);
      assert.equal(w.read().defaultOutput, restored);
      assert.deepEqual(liveAggregates(w), []);
      assert.equal(fs.existsSync(w.stateFile), false);
    });
  }

  it('keeps the original output of a route it replaces in the record of the create in flight', async () => {
    const w = world({ ...BASIC, delaysMs: { create: 1500 } });
    fs.writeFileSync(w.stateFile, JSON.stringify({ deviceID: 99, originalOutputID: 47, blackholeUID: 'x', outputSet: true }));
    await rejection(loopwire.create({ ...w.options, stateFile: w.stateFile, timeoutMs: 300 }), 'TIMEOUT');
    assert.equal(JSON.parse(fs.readFileSync(w.stateFile, 'utf8')).creating.originalOutputID, 47);
  });

  it('leaves the create of a caller that is still running alone', async () => {
    const w = world(BASIC);
    const text = JSON.stringify({ creating: { callerPid: process.ppid, startedAt: Date.now(), boundMs: 12000, toolPids: [] } });
    fs.writeFileSync(w.stateFile, text);
    assert.equal(await loopwire.recover({ ...w.options, stateFile: w.stateFile }), false);
    assert.equal(fs.readFileSync(w.stateFile, 'utf8'), text);
    assert.deepEqual(w.calls('create'), []);
  });

  it('keeps the record of a create that timed out, and recover settles it', async () => {
    const w = world({ ...BASIC, delaysMs: { create: 1500 } });
    const options = { ...w.options, stateFile: w.stateFile };
    await rejection(loopwire.create({ ...options, timeoutMs: 300 }), 'TIMEOUT');
    assert.ok(JSON.parse(fs.readFileSync(w.stateFile, 'utf8')).creating);
    assert.equal(await loopwire.recover(options), true);
    assert.equal(w.read().defaultOutput, 41);
    assert.deepEqual(liveAggregates(w), []);
    assert.equal(fs.existsSync(w.stateFile), false);
  });

  it('removes the record of a create that the tool refused', async () => {
    const w = world({ ...BASIC, devices: [SPEAKERS] });
    await rejection(loopwire.create({ ...w.options, stateFile: w.stateFile }), 'BLACKHOLE_NOT_FOUND');
    assert.equal(fs.existsSync(w.stateFile), false);
  });
});
