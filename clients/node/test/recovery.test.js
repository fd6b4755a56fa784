'use strict';
// Crash recovery against callers that die at any moment, share one state
// file, or leave files behind: whole runs of child callers, the built tool
// and the simulated audio system. The invariant after recover() is read
// from the world file: no aggregate of the tool's is left, and the default
// output is the user's own.

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { describe, it } = require('node:test');

const loopwire = require('loopwire');
const { processStart, self } = require('../lib/state');

const {
  FIXTURES, SPEAKERS, BLACKHOLE, AGGREGATE, useScratch, liveAggregates, rejection,
} = require('./support');

const world = useScratch();

// The user listens on headphones, listed after the built-in speakers.
const HEADPHONES = { id: 70, uid: 'Headphones', name: 'Headphones', output: [2] };
const USERS = { defaultOutput: 70, nextID: 100, files: [], devices: [SPEAKERS, BLACKHOLE, HEADPHONES] };
const CALLER = path.join(FIXTURES, 'caller.js');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A caller in a child process, with a promise of its end.
function startCaller(options, scenario, spawnOptions = {}, caller = CALLER) {
  const child = spawn(process.execPath, [caller, JSON.stringify(options), scenario],
    { stdio: ['ignore', 'pipe', 'pipe'], ...spawnOptions });
  let out = '';
  child.stdout.on('data', (chunk) => { out += chunk; });
  child.stderr.on('data', (chunk) => { out += chunk; });
  const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal, out })));
  const said = (text) => new Promise((resolve, reject) => {
    const until = Date.now() + 10000;
    const look = () => {
      if (out.includes(text)) resolve(out);
      else if (Date.now() > until) reject(new Error(`the caller never said "${text}": ${out}`));
      else setTimeout(look, 10);
    };
    look();
  });
  return { child, ended, said };
}

// A caller of that scenario, killed after `ms` milliseconds.
async function killAfter(options, scenario, ms) {
  const caller = startCaller(options, scenario);
  await sleep(ms);
  caller.child.kill('SIGKILL');
  await caller.ended;
}

// A pid that was alive a moment ago and is no more.
const deadPid = () => Number(String(spawnSync(process.execPath, ['-e', 'console.log(process.pid)']).stdout));

const owner = (pid, boot = Date.now() - require('node:os').uptime() * 1000) => ({ token: 'f'.repeat(32), pid, boot });

function assertUsersOutput(w) {
  assert.deepEqual(liveAggregates(w).map((d) => d.id), [], 'no aggregate of the tool\'s is left');
  assert.equal(w.read().defaultOutput, HEADPHONES.id, 'the default output is the user\'s own');
}

const stateText = (w) => fs.readFileSync(w.stateFile, 'utf8');

// A caller that runs as nobody, in a world it may use, with copies of the
// package and the tool there, since nobody may not enter the checkout (a
// private folder, a home folder).
function nobodysCaller(w, options) {
  fs.chmodSync(path.dirname(w.dir), 0o755);
  fs.chmodSync(w.dir, 0o777);
  fs.chmodSync(path.join(w.dir, 'world.json'), 0o666);
  const copy = path.join(w.dir, 'package');
  for (const file of ['package.json', 'index.js', 'lib']) {
    fs.cpSync(path.join(__dirname, '..', file), path.join(copy, file), { recursive: true });
  }
  const caller = path.join(copy, 'caller.js');
  fs.copyFileSync(CALLER, caller);
  fs.copyFileSync(options.binary, path.join(w.dir, 'loopwire'));
  fs.chmodSync(path.join(w.dir, 'loopwire'), 0o755);
  fs.chmodSync(copy, 0o755);
  return { options: { ...options, binary: path.join(w.dir, 'loopwire') }, caller, spawnOptions: { uid: 65534, gid: 65534 } };
}

describe('a kill storm', () => {
  // The world makes each step slow enough to be killed in: create waits
  // 300 ms, a default-output change 100 ms, a destroy 100 ms.
  const SLOW = { ...USERS, delaysMs: { create: 300, defaultOutputSet: 100, destroy: 100 }, destroyLatencyMs: 150 };
  const moments = [0, 40, 120, 250, 380, 470, 560, 700, 900];
  for (const ms of moments) {
    it(`a caller killed ${ms} ms into create and restore leaves nothing that recover() does not undo`, async () => {
      const w = world(SLOW);
      const options = { ...w.options, stateFile: w.stateFile, timeoutMs: 3000, createRetryMs: 1000 };
      await killAfter(options, 'cycle', ms);
      await loopwire.recover(options);
      assertUsersOutput(w);
      assert.equal(fs.existsSync(w.stateFile), false);
      assert.equal(await loopwire.recover(options), false);
    });
  }

  // A caller killed with its aggregate the default leaves it for the next
  // create to destroy; while the audio system is slow to let it go, that
  // create fails, and the one after it must still find the user's output.
  for (const latency of [250, 400, 600]) {
    it(`a caller killed at any moment, with destroys of ${latency} ms, leaves the user on their output`, async () => {
      for (const ms of [350, 500, 700]) {
        const w = world({ ...USERS, delaysMs: { create: 150 }, destroyLatencyMs: latency });
        const options = { ...w.options, stateFile: w.stateFile, timeoutMs: 3000, createRetryMs: 1500 };
        await killAfter(options, 'cycle', ms);
        await loopwire.recover(options);
        assertUsersOutput(w);
      }
    });
  }

  it('survives a create that must retry while an earlier aggregate goes, killed in its retries', async () => {
    for (const ms of [150, 450, 800]) {
      // An earlier aggregate still being destroyed keeps its UID for 700 ms.
      const going = { ...AGGREGATE, destroyedAtMs: Date.now() };
      const w = world({ ...USERS, devices: [...USERS.devices, going], destroyLatencyMs: 700 });
      const options = { ...w.options, stateFile: w.stateFile, timeoutMs: 3000, createRetryMs: 2000 };
      await killAfter(options, 'cycle', ms);
      await loopwire.recover(options);
      assertUsersOutput(w);
    }
  });

  it('a recover() killed at any moment is finished by the next one', async () => {
    for (const ms of [30, 150, 320, 500]) {
      const w = world(SLOW);
      const options = { ...w.options, stateFile: w.stateFile, timeoutMs: 3000, createRetryMs: 1000 };
      await killAfter(options, 'cycle', 380);  // inside the tool's create
      await killAfter(options, 'recover', ms);
      await loopwire.recover(options);
      assertUsersOutput(w);
    }
  });
});

describe('callers sharing one state file', () => {
  it('a create of another caller that is running makes create and restore reject with BUSY, and leave its record', async () => {
    const w = world({ ...USERS, delaysMs: { create: 1500 } });
    const options = { ...w.options, stateFile: w.stateFile };
    const other = startCaller(options, 'cycle');
    for (const until = Date.now() + 5000; !fs.existsSync(w.stateFile);) {
      assert.ok(Date.now() < until, 'the other caller wrote no record');
      await sleep(10);
    }
    const theirs = JSON.parse(stateText(w)).owner.token;
    const error = await rejection(loopwire.create(options), 'BUSY');
    assert.equal(error.path, `${w.options.env.LOOPWIRE_SIM_WORLD}.route.lock`);
    assert.equal(error.pid, undefined, 'nothing at a shared path names its holder reliably');
    await rejection(loopwire.restore({ originalOutputID: 70 }, options), 'BUSY');
    assert.equal(JSON.parse(stateText(w)).owner.token, theirs, 'the other caller\'s record is untouched');
    assert.equal((await other.ended).code, 0);
    assertUsersOutput(w);
    assert.equal(w.calls('create').length, 1, 'only the other caller created');
  });

  it('recover() in a second instance leaves a live caller\'s route alone, and settles it once that caller is gone', async () => {
    const w = world(USERS);
    const options = { ...w.options, stateFile: w.stateFile };
    const holder = startCaller(options, 'hold');
    await holder.said('created');
    assert.equal(await loopwire.recover(options), false);
    assert.equal(w.read().defaultOutput, 100, 'the live caller keeps its route');
    holder.child.kill('SIGKILL');
    await holder.ended;
    assert.equal(await loopwire.recover(options), true);
    assertUsersOutput(w);
  });
});

// Each race is run many times over: its order differs from run to run.
describe('callers at the same moment', () => {
  const RUNS = 12;
  // What a caller that holds its route said first: 'created', or an error.
  const firstWord = async (caller) => {
    const out = await Promise.race([caller.said('created'), caller.said(':'), caller.ended.then((end) => end.out)]);
    return out.includes('created') ? 'created' : out.trim().split(':')[0];
  };

  it('of two create()s at once, one makes the route and the other rejects with BUSY', async () => {
    for (let run = 0; run < RUNS; run += 1) {
      const w = world(USERS);
      const options = { ...w.options, stateFile: w.stateFile };
      const callers = [startCaller(options, 'hold'), startCaller(options, 'hold')];
      const words = (await Promise.all(callers.map(firstWord))).sort();
      assert.deepEqual(words, ['BUSY', 'created'], `run ${run}`);
      assert.equal(w.calls('create').length, 1, 'one tool created');
      const { route } = JSON.parse(stateText(w));
      assert.equal(w.read().defaultOutput, route.deviceID, 'the route on record is the one in place');
      for (const caller of callers) caller.child.kill('SIGKILL');
      await Promise.all(callers.map((caller) => caller.ended));
      assert.equal(await loopwire.recover(options), true);
      assertUsersOutput(w);
    }
  });

  it('a recover() in a second instance never undoes the route of a create() taking over a dead caller\'s record', async () => {
    const stale = { ...AGGREGATE, aggregate: { ...AGGREGATE.aggregate, subdevices: ['Headphones', 'BlackHole2ch_UID'] } };
    for (let run = 0; run < RUNS; run += 1) {
      const w = world({ ...USERS, defaultOutput: 60, devices: [...USERS.devices, stale], destroyLatencyMs: 0 });
      fs.writeFileSync(w.stateFile, JSON.stringify({ owner: owner(deadPid()), route: { deviceID: 60, originalOutputID: 70 } }));
      const options = { ...w.options, stateFile: w.stateFile };
      const holder = startCaller(options, 'hold');
      const recovering = startCaller(options, 'recover');
      const [word, recovered] = await Promise.all([firstWord(holder), recovering.ended]);
      assert.match(recovered.out, /^recovered (true|false)\n$/, recovered.out);
      if (word === 'created') {
        const { route } = JSON.parse(stateText(w));
        assert.equal(w.read().defaultOutput, route.deviceID, `run ${run}: the live route was undone`);
        assert.deepEqual(liveAggregates(w).map((d) => d.id), [route.deviceID]);
      } else {
        assert.equal(word, 'BUSY', `run ${run}`);
        assert.equal(recovered.out, 'recovered true\n');
      }
      holder.child.kill('SIGKILL');
      await holder.ended;
      await loopwire.recover(options);
      assertUsersOutput(w);
    }
  });

  it('of several recover()s of one record, exactly one settles it', async () => {
    for (let run = 0; run < RUNS; run += 1) {
      const w = world({ ...USERS, defaultOutput: 60, devices: [...USERS.devices, AGGREGATE], destroyLatencyMs: 0 });
      fs.writeFileSync(w.stateFile, JSON.stringify({ owner: owner(deadPid()), route: { deviceID: 60, originalOutputID: 70 } }));
      const options = { ...w.options, stateFile: w.stateFile };
      const ends = await Promise.all([1, 2, 3].map(() => startCaller(options, 'recover').ended));
      assert.deepEqual(ends.map((end) => end.out).sort(),
        ['recovered false\n', 'recovered false\n', 'recovered true\n'], `run ${run}`);
      assert.equal(w.calls('destroy').length, 1, 'one restore destroyed the aggregate');
      assertUsersOutput(w);
      assert.equal(fs.existsSync(w.stateFile), false);
    }
  });
});

// One route per machine, held by the route lock: the system lets go of it
// when its holder ends, however it ends, so no guess about who is alive
// decides anything.
describe('one route per machine', () => {
  // An app's instances all start at once after a crash of the one before:
  // each runs recover() and then create(). The crashed caller left its
  // route and its record, written under the lock.
  for (const [instances, rounds] of [[3, 10], [8, 4]]) {
    it(`${instances} instances restarting at once settle the crashed caller's route once and make one route`, async () => {
      const stale = { ...AGGREGATE, aggregate: { ...AGGREGATE.aggregate, subdevices: ['Headphones', 'BlackHole2ch_UID'] } };
      for (let round = 0; round < rounds; round += 1) {
        const w = world({ ...USERS, defaultOutput: 60, devices: [...USERS.devices, stale], destroyLatencyMs: 0 });
        fs.writeFileSync(w.stateFile, JSON.stringify({ owner: owner(deadPid()), routeLock: true,
          route: { deviceID: 60, originalOutputID: 70 } }));
        const options = { ...w.options, stateFile: w.stateFile };
        const callers = Array.from({ length: instances }, () => startCaller(options, 'restart'));
        // Each says it created, or ends with its failure.
        await Promise.all(callers.map((caller) => Promise.race([caller.said('created').catch(() => {}), caller.ended])));
        for (const caller of callers) caller.child.kill('SIGKILL');
        const said = (await Promise.all(callers.map((caller) => caller.ended))).map((end) => end.out);
        const count = (text) => said.filter((out) => out.includes(text)).length;
        assert.equal(count('recovered true'), 1, `round ${round}: the record was settled once: ${said.join(' | ')}`);
        assert.equal(count('created'), 1, `round ${round}: one route was made: ${said.join(' | ')}`);
        assert.equal(count('BUSY:'), instances - 1, `round ${round}: every other create was BUSY: ${said.join(' | ')}`);
        assert.equal(w.calls('destroy').filter((line) => line.id === 60).length, 1, 'the stale route was undone once');
        // Every instance is gone: nothing holds the lock, and the route left
        // behind is settled at once.
        assert.equal(await loopwire.recover(options), true, `round ${round}: a lock stayed held`);
        assertUsersOutput(w);
      }
    });
  }

  it('a second create() in the same process rejects with BUSY, and recover() there leaves its route alone', async () => {
    const w = world(USERS);
    const options = { ...w.options, stateFile: w.stateFile };
    const results = await Promise.allSettled([loopwire.create(options), loopwire.create(options)]);
    const made = results.filter((r) => r.status === 'fulfilled');
    assert.equal(made.length, 1, 'one create() made the route');
    const busy = results.find((r) => r.status === 'rejected').reason;
    assert.equal(busy.code, 'BUSY', busy.message);
    const route = made[0].value;
    await rejection(loopwire.create(options), 'BUSY');
    await rejection(loopwire.create({ ...options, stateFile: path.join(w.dir, 'other.json') }), 'BUSY');
    assert.equal(await loopwire.recover(options), false);
    assert.equal(w.read().defaultOutput, route.deviceID, 'the live route is in place');
    assert.deepEqual(liveAggregates(w).map((d) => d.id), [route.deviceID]);
    await loopwire.restore(route, options);
    assertUsersOutput(w);
    // Let go by restore: a new route can be made.
    await loopwire.restore(await loopwire.create(options), options);
    assertUsersOutput(w);
  });

  it('a worker thread neither creates (WORKER_THREAD) nor recovers beside the route, and leaves the lock as it was', async () => {
    const w = world(USERS);
    const options = { ...w.options, stateFile: w.stateFile };
    const route = await loopwire.create(options);
    const { Worker } = require('node:worker_threads');
    const worker = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const loopwire = require(${JSON.stringify(require.resolve('loopwire'))});
      (async () => {
        const recovered = await loopwire.recover(workerData);
        const created = await loopwire.create(workerData).then(() => 'created', (e) => e.code);
        parentPort.postMessage({ recovered, created });
      })();`, { eval: true, workerData: options });
    const answer = await new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); });
    await worker.terminate();
    assert.deepEqual(answer, { recovered: false, created: 'WORKER_THREAD' });
    assert.equal(w.read().defaultOutput, route.deviceID, 'the main thread\'s route is in place');
    await loopwire.restore(route, options);
    assertUsersOutput(w);
  });

  it('refuses a route lock that is a symbolic link or a folder with BAD_STATE, and leaves it', async () => {
    for (const make of [(file) => fs.symlinkSync('/dev/null', file), (file) => fs.mkdirSync(file)]) {
      const w = world(USERS);
      const lock = `${w.options.env.LOOPWIRE_SIM_WORLD}.route.lock`;
      make(lock);
      const error = await rejection(loopwire.create({ ...w.options, stateFile: w.stateFile }), 'BAD_STATE');
      assert.equal(error.path, lock);
      assert.equal(w.calls('create').length, 0);
      assert.ok(fs.lstatSync(lock).isSymbolicLink() || fs.lstatSync(lock).isDirectory());
    }
  });
});

describe('who is alive', () => {
  for (const [name, pid] of [['0', 0], ['-1', -1], ['1.5', 1.5]]) {
    it(`refuses a record whose owner pid is ${name} as BAD_STATE`, async () => {
      const w = world(USERS);
      const text = JSON.stringify({ owner: owner(pid), route: { deviceID: 100, originalOutputID: 70 } });
      fs.writeFileSync(w.stateFile, text);
      await rejection(loopwire.recover({ ...w.options, stateFile: w.stateFile }), 'BAD_STATE');
      assert.equal(stateText(w), text);
    });
  }

  it('takes a record of another boot, or of an earlier process with this pid, for a dead caller\'s', async () => {
    for (const who of [owner(process.ppid, Date.now() - 86400000), owner(process.pid)]) {
      const stale = { ...AGGREGATE, aggregate: { ...AGGREGATE.aggregate, subdevices: ['Headphones', 'BlackHole2ch_UID'] } };
      const w = world({ ...USERS, defaultOutput: 60, devices: [...USERS.devices, stale] });
      fs.writeFileSync(w.stateFile, JSON.stringify({ owner: who, route: { deviceID: 60, originalOutputID: 70 } }));
      assert.equal(await loopwire.recover({ ...w.options, stateFile: w.stateFile }), true);
      assertUsersOutput(w);
    }
  });

  it('takes a pid that another process holds now for a dead caller\'s, by its start time', async () => {
    const sleeper = spawn('sleep', ['30'], { stdio: 'ignore' });
    try {
      const { boot } = self();
      // A start time one tick after the real one: another process's.
      const another = (pid) => String(Number(processStart(pid)) + 1);
      for (const [pid, start, alive] of [[sleeper.pid, processStart(sleeper.pid), true],
        [sleeper.pid, another(sleeper.pid), false], [1, another(1), false]]) {
        const stale = { ...AGGREGATE, aggregate: { ...AGGREGATE.aggregate, subdevices: ['Headphones', 'BlackHole2ch_UID'] } };
        const w = world({ ...USERS, defaultOutput: 60, devices: [...USERS.devices, stale] });
        fs.writeFileSync(w.stateFile, JSON.stringify({ owner: { token: 'f'.repeat(32), pid, start, boot },
          route: { deviceID: 60, originalOutputID: 70 } }));
        assert.equal(await loopwire.recover({ ...w.options, stateFile: w.stateFile }), !alive, `pid ${pid}, ${start}`);
        if (!alive) assertUsersOutput(w);
        else assert.equal(w.read().defaultOutput, 60, 'a live caller\'s route is left alone');
      }
    } finally {
      sleeper.kill('SIGKILL');
    }
  });

  it('on macOS, keeps a live caller\'s route whatever the time zone of the record\'s writer and of its reader', async () => {
    const AS_MAC = path.join(FIXTURES, 'as-mac.js');
    const inZone = (TZ) => ({ env: { ...process.env, TZ } });
    const sleeper = spawn('sleep', ['30'], { stdio: 'ignore' });
    try {
      // An older client's record: the start time as ps printed it in the writer's own zone.
      const w = world({ ...USERS, defaultOutput: 60, devices: [...USERS.devices, AGGREGATE] });
      const local = spawnSync('/bin/ps', ['-o', 'lstart=', '-p', String(sleeper.pid)],
        { encoding: 'utf8', env: { ...process.env, LC_ALL: 'C', TZ: 'UTC0' } }).stdout.trim();
      fs.writeFileSync(w.stateFile, JSON.stringify({ owner: { ...owner(sleeper.pid), start: local },
        route: { deviceID: 60, originalOutputID: 70 } }));
      const options = { ...w.options, stateFile: w.stateFile };
      assert.equal((await startCaller(options, 'recover', inZone('JST-9'), AS_MAC).ended).out, 'recovered false\n');
      assert.equal(w.read().defaultOutput, 60, 'the older caller keeps its route');
      // This client's record, written in one zone and read in another.
      const v = world(USERS);
      const vOptions = { ...v.options, stateFile: v.stateFile };
      const holder = startCaller(vOptions, 'hold', inZone('UTC0'), AS_MAC);
      await holder.said('created');
      try {
        assert.equal((await startCaller(vOptions, 'recover', inZone('JST-9'), AS_MAC).ended).out, 'recovered false\n');
        assert.equal(v.read().defaultOutput, JSON.parse(stateText(v)).route.deviceID, 'the live caller keeps its route');
      } finally {
        holder.child.kill('SIGKILL');
        await holder.ended;
      }
      assert.equal((await startCaller(vOptions, 'recover', inZone('JST-9'), AS_MAC).ended).out, 'recovered true\n');
      assertUsersOutput(v);
    } finally {
      sleeper.kill('SIGKILL');
    }
  });

  it('does not take a live caller for one of another boot when the wall clock steps', async () => {
    const w = world(USERS);
    const options = { ...w.options, stateFile: w.stateFile };
    const holder = startCaller(options, 'hold');
    await holder.said('created');
    const realNow = Date.now;
    try {
      for (const step of [2 * 3600 * 1000, -2 * 3600 * 1000]) {
        Date.now = () => realNow() + step;
        assert.equal(await loopwire.recover(options), false);
        assert.equal(w.read().defaultOutput, 100, 'the live caller keeps its route');
      }
    } finally {
      Date.now = realNow;
      holder.child.kill('SIGKILL');
      await holder.ended;
    }
    assert.equal(await loopwire.recover(options), true);
    assertUsersOutput(w);
  });

  it('does not wait for the tools of a record from another boot', async () => {
    const w = world(USERS);
    fs.writeFileSync(w.stateFile, JSON.stringify({
      owner: owner(process.ppid, Date.now() - 86400000),
      creating: { startedAt: Date.now(), boundMs: 8000, attempts: 2, toolPids: [process.ppid] },
    }));
    const started = Date.now();
    assert.equal(await loopwire.recover({ ...w.options, stateFile: w.stateFile }), true);
    assert.ok(Date.now() - started < 3000, `waited ${Date.now() - started} ms`);
    assertUsersOutput(w);
  });
});

describe('a create in flight, settled', () => {
  const inFlight = (creating) => JSON.stringify({
    owner: owner(deadPid()), creating: { startedAt: Date.now(), boundMs: 1500, attempts: 1, toolPids: [], ...creating },
  });

  it('waits the whole bound for an attempt whose pid never reached the file, and no longer', async () => {
    for (const [creating, least, most] of [[{ attempts: 2, toolPids: [deadPid()] }, 1300, 4000],
      [{ attempts: 1, toolPids: [deadPid()] }, 0, 1000]]) {
      const w = world(USERS);
      fs.writeFileSync(w.stateFile, inFlight(creating));
      const started = Date.now();
      assert.equal(await loopwire.recover({ ...w.options, stateFile: w.stateFile }), true);
      const waited = Date.now() - started;
      assert.ok(waited >= least && waited < most, `waited ${waited} ms`);
      assertUsersOutput(w);
    }
  });

  it('never waits longer than a create of its own could take, whatever the record says', async () => {
    const w = world(USERS);
    fs.writeFileSync(w.stateFile, inFlight({ startedAt: Date.now() + 3600000, boundMs: 1e12, attempts: 3 }));
    const started = Date.now();
    const options = { ...w.options, stateFile: w.stateFile, timeoutMs: 400, createRetryMs: 100 };
    assert.equal(await loopwire.recover(options), true);
    assert.ok(Date.now() - started < 3000, `waited ${Date.now() - started} ms`);
  });

  it('puts the known original output back with restore alone, while BlackHole is gone', async () => {
    const w = world({ ...USERS, defaultOutput: 60, devices: [SPEAKERS, HEADPHONES, AGGREGATE] });
    fs.writeFileSync(w.stateFile, inFlight({ originalOutputID: 70 }));
    assert.equal(await loopwire.recover({ ...w.options, stateFile: w.stateFile }), true);
    assertUsersOutput(w);
    assert.equal(w.calls('create').length, 0);
  });
});

describe('a create over a route that was never restored', () => {
  const UNRESTORED = { owner: owner(deadPid()), route: { deviceID: 60, originalOutputID: 70, blackholeUID: 'BlackHole2ch_UID', outputSet: true } };

  it('keeps that route\'s original output in the route it saves and gives', async () => {
    // The stale aggregate names the speakers: only the record knows the headphones.
    const w = world({ ...USERS, defaultOutput: 60, devices: [...USERS.devices, AGGREGATE] });
    fs.writeFileSync(w.stateFile, JSON.stringify(UNRESTORED));
    const route = await loopwire.create({ ...w.options, stateFile: w.stateFile });
    assert.equal(route.originalOutputID, 70);
    assert.equal(JSON.parse(stateText(w)).route.originalOutputID, 70);
    await loopwire.restore(route, { ...w.options, stateFile: w.stateFile });
    assertUsersOutput(w);
    assert.equal(fs.existsSync(w.stateFile), false);
  });

  it('puts the earlier record back when the create fails', async () => {
    for (const [content, code] of [[{ ...USERS, devices: [SPEAKERS, HEADPHONES, AGGREGATE] }, 'BLACKHOLE_NOT_FOUND'],
      [{ ...USERS, devices: [...USERS.devices, AGGREGATE], faults: { create: -50 } }, 'CREATE_FAILED']]) {
      const w = world({ ...content, defaultOutput: 60 });
      fs.writeFileSync(w.stateFile, JSON.stringify(UNRESTORED));
      await rejection(loopwire.create({ ...w.options, stateFile: w.stateFile }), code);
      assert.deepEqual(JSON.parse(stateText(w)), UNRESTORED);
    }
    const w = world({ ...USERS, defaultOutput: 60, devices: [...USERS.devices, AGGREGATE] });
    fs.writeFileSync(w.stateFile, JSON.stringify(UNRESTORED));
    await rejection(loopwire.create({ ...w.options, binary: path.join(w.dir, 'no-such-tool'), stateFile: w.stateFile }),
      'SPAWN_FAILED');
    assert.deepEqual(JSON.parse(stateText(w)), UNRESTORED);
  });
});

describe('the user\'s output before the bookkeeping', () => {
  it('restore() puts the output back, then rejects with the error of a state folder that takes no writes', async () => {
    const w = world(USERS);
    // Root writes anywhere: the caller runs as nobody then.
    const asNobody = process.getuid?.() === 0;
    const { options, caller, spawnOptions } = asNobody ? nobodysCaller(w, { ...w.options, stateFile: path.join(w.dir, 'state', 'route.json') })
      : { options: { ...w.options, stateFile: path.join(w.dir, 'state', 'route.json') }, caller: CALLER, spawnOptions: {} };
    const end = await startCaller(options, 'locked-out', spawnOptions, caller).ended;
    assert.match(end.out, /^EACCES: loopwire: cannot [a-z]+ the state file .*route\.json/, end.out);
    assert.equal(end.code, 1);
    assertUsersOutput(w);
    // What is left on record names a route that is gone: recover() settles it.
    assert.equal(await loopwire.recover(options), true);
    assertUsersOutput(w);
    assert.equal(fs.existsSync(options.stateFile), false);
  });
});

describe('state files that are not the client\'s', () => {
  const special = (w, kind) => {
    if (kind === 'a pipe') spawnSync('mkfifo', [w.stateFile]);
    else if (kind === 'a link to /dev/zero') fs.symlinkSync('/dev/zero', w.stateFile);
    else fs.symlinkSync('/dev/null', w.stateFile);
    return fs.lstatSync(w.stateFile);
  };
  for (const kind of ['a pipe', 'a link to /dev/zero', 'a link to /dev/null']) {
    it(`refuses ${kind} at once with BAD_STATE, and leaves it as it was`, async () => {
      const w = world(USERS);
      const before = special(w, kind);
      const options = { ...w.options, stateFile: w.stateFile, timeoutMs: 2000 };
      const started = Date.now();
      const error = await rejection(loopwire.create(options), 'BAD_STATE');
      assert.equal(error.path, w.stateFile);
      assert.ok(error.message.includes(w.stateFile), error.message);
      await rejection(loopwire.recover(options), 'BAD_STATE');
      await loopwire.restore({ originalOutputID: 70 }, options);  // runs: the file is not its business
      assert.ok(Date.now() - started < 2000);
      const after = fs.lstatSync(w.stateFile);
      assert.deepEqual([after.ino, after.mode], [before.ino, before.mode]);
      assert.equal(w.calls('create').length, 0);
    });
  }

  it('refuses a link to a file elsewhere with BAD_STATE, and leaves the link and that file as they were', async () => {
    const w = world({ ...USERS, defaultOutput: 60, devices: [...USERS.devices, AGGREGATE] });
    const elsewhere = path.join(w.dir, 'elsewhere.json');
    const text = JSON.stringify({ owner: owner(deadPid()), route: { deviceID: 60, originalOutputID: 70 } });
    fs.writeFileSync(elsewhere, text);
    fs.symlinkSync(elsewhere, w.stateFile);
    const options = { ...w.options, stateFile: w.stateFile };
    const error = await rejection(loopwire.recover(options), 'BAD_STATE');
    assert.match(error.message, /is a symbolic link/);
    await rejection(loopwire.create(options), 'BAD_STATE');
    assert.equal(fs.readlinkSync(w.stateFile), elsewhere);
    assert.equal(fs.readFileSync(elsewhere, 'utf8'), text);
    assert.equal(w.read().defaultOutput, 60, 'the audio was not touched');
  });

  it('saves and settles a state file whose name is as long as a file name can be', async () => {
    const w = world(USERS);
    for (const length of [236, 255]) {
      const stateFile = path.join(w.dir, `${'r'.repeat(length - 5)}.json`);
      const route = await loopwire.create({ ...w.options, stateFile });
      assert.equal(JSON.parse(fs.readFileSync(stateFile, 'utf8')).route.deviceID, route.deviceID);
      await loopwire.restore(route, { ...w.options, stateFile });
      assert.equal(fs.existsSync(stateFile), false);
      assertUsersOutput(w);
    }
    assert.deepEqual(fs.readdirSync(w.dir).filter((name) => name.startsWith('.')), [], 'nothing is left beside them');
  });

  it('refuses a folder with Node\'s EISDIR, naming it, before the tool runs', async () => {
    const w = world(USERS);
    fs.mkdirSync(w.stateFile);
    const options = { ...w.options, stateFile: w.stateFile };
    for (const call of [() => loopwire.create(options), () => loopwire.recover(options),
      () => loopwire.restore({ originalOutputID: 41 }, options)]) {
      const error = await call().then(() => assert.fail('resolved'), (e) => e);
      assert.equal(error.code, 'EISDIR');
      assert.equal(error.path, w.stateFile);
      assert.ok(error.message.includes(w.stateFile), error.message);
    }
    assert.deepEqual(w.calls('set'), [], 'the audio was not touched');
    assert.ok(fs.statSync(w.stateFile).isDirectory());
  });

  it('refuses a file larger than 64 KiB without reading it whole', async () => {
    const w = world(USERS);
    fs.writeFileSync(w.stateFile, '');
    fs.truncateSync(w.stateFile, 600 * 1024 * 1024);  // sparse
    await rejection(loopwire.recover({ ...w.options, stateFile: w.stateFile }), 'BAD_STATE');
    assert.equal(fs.statSync(w.stateFile).size, 600 * 1024 * 1024);
  });

  it('removes the temporary files of callers that died during a save, and nothing else', async () => {
    const w = world(USERS);
    const leftover = path.join(w.dir, `.route.json.${deadPid()}.0123456789ab.tmp`);
    const live = path.join(w.dir, `.route.json.${process.ppid}.0123456789ab.tmp`);
    const others = [path.join(w.dir, '.route.json.notes'), path.join(w.dir, `.other.json.${deadPid()}.0123456789ab.tmp`)];
    for (const file of [leftover, live, ...others]) fs.writeFileSync(file, '{}');
    const route = await loopwire.create({ ...w.options, stateFile: w.stateFile });
    assert.equal(fs.existsSync(leftover), false);
    for (const file of [live, ...others]) assert.ok(fs.existsSync(file), file);
    await loopwire.restore(route, w.options);
  });
});

describe('a tool that leaves a process behind', () => {
  it('kills the tool\'s whole process group on a time-out, and stops reading', async () => {
    const w = world(USERS);
    const pidFile = path.join(w.dir, 'writer.pid');
    const options = { binary: path.join(FIXTURES, 'leaves-a-writer.sh'), timeoutMs: 500, env: { WRITER_PID_FILE: pidFile } };
    await rejection(loopwire.check(options), 'TIMEOUT');
    const writer = Number(fs.readFileSync(pidFile, 'utf8'));
    await sleep(200);
    const state = spawnSync('ps', ['-o', 'stat=', '-p', String(writer)], { encoding: 'utf8' }).stdout.trim();
    assert.ok(state === '' || state.startsWith('Z'), `the writer is gone, not ${state}`);
    const cpu = process.cpuUsage();
    await sleep(300);
    const used = process.cpuUsage(cpu);
    assert.ok(used.user + used.system < 150000, `the client went on working: ${JSON.stringify(used)}`);
  });
});

describe('the route lock is the process\'s, and never another\'s file', () => {
  const lockOf = (w) => `${w.options.env.LOOPWIRE_SIM_WORLD}.route.lock`;
  const ownerOf = (w) => `${w.options.env.LOOPWIRE_SIM_WORLD}.route.owner`;
  // Whether another process could take the route now.
  const anotherCanCreate = async (options) => {
    const other = startCaller(options, 'cycle');
    const end = await other.ended;
    return end.code === 0 ? true : (/^BUSY/.test(end.out) ? false : end.out);
  };

  it('holds when the copy of the module that took it is dropped and collected', async () => {
    const w = world(USERS);
    const options = { ...w.options, stateFile: w.stateFile };
    const child = spawn(process.execPath, ['--expose-gc', '--no-warnings', path.join(FIXTURES, 'collected.js'),
      JSON.stringify(options)], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.stderr.on('data', (chunk) => { out += chunk; });
    for (const until = Date.now() + 10000; !out.includes('\n');) {
      assert.ok(Date.now() < until, `the collecting caller said nothing: ${out}`);
      await sleep(10);
    }
    const said = JSON.parse(out);
    assert.equal(said.again, 'BUSY', 'a new copy in the same process sees the route');
    assert.equal(await anotherCanCreate(options), false, 'another process sees the lock held');
    child.kill('SIGKILL');
    await new Promise((resolve) => child.on('exit', resolve));
    assert.equal(await loopwire.recover(options), true, 'the dead caller\'s route is settled once the lock is free');
    assertUsersOutput(w);
  });

  for (const [name, make, what] of [
    ['a hard link to a file elsewhere', (file, dir) => {
      fs.writeFileSync(path.join(dir, 'precious'), 'mine\n');
      fs.linkSync(path.join(dir, 'precious'), file);
    }, /2 links/],
    ['a socket', (file) => new Promise((resolve) => {
      const server = require('node:net').createServer().listen(file, () => { server.unref(); resolve(); });
    }), /socket/],
    ['a named pipe', (file) => spawnSync('mkfifo', [file]), /pipe/],
  ]) {
    it(`refuses ${name} at the lock path with BAD_STATE, and writes nothing into it`, async () => {
      const w = world(USERS);
      const options = { ...w.options, stateFile: w.stateFile };
      await make(lockOf(w), w.dir);
      const error = await rejection(loopwire.create(options), 'BAD_STATE');
      assert.match(error.message, what);
      assert.equal(error.path, lockOf(w));
      assert.equal(w.calls('create').length, 0);
      if (fs.existsSync(path.join(w.dir, 'precious'))) assert.equal(fs.readFileSync(path.join(w.dir, 'precious'), 'utf8'), 'mine\n');
    });
  }

  it('makes its lock file 0644 whatever the umask, and a file that is there stays as it was', async () => {
    const w = world(USERS);
    const options = { ...w.options, stateFile: w.stateFile };
    const before = process.umask(0o077);
    try {
      await loopwire.restore(await loopwire.create(options), options);
    } finally {
      process.umask(before);
    }
    assert.equal(fs.statSync(lockOf(w)).mode & 0o777, 0o644);
    // A file of the same user's, made 0600 and with text in it, is used as it is.
    const v = world(USERS);
    fs.writeFileSync(lockOf(v), 'a note\n', { mode: 0o600 });
    const vOptions = { ...v.options, stateFile: v.stateFile };
    await loopwire.restore(await loopwire.create(vOptions), vOptions);
    assert.equal(fs.statSync(lockOf(v)).mode & 0o777, 0o600);
    assert.equal(fs.readFileSync(lockOf(v), 'utf8'), 'a note\n');
  });

  it('another user\'s 0600 lock file is LOCK_UNAVAILABLE, telling its owner to remove it, and stays as it was', { skip: process.getuid?.() !== 0 && 'needs root, to run a caller as nobody' }, async () => {
    const w = world(USERS);
    fs.writeFileSync(lockOf(w), '', { mode: 0o600 });
    const { options, caller, spawnOptions } = nobodysCaller(w, { ...w.options, stateFile: path.join(w.dir, 'nobody.json') });
    const end = await startCaller(options, 'create', spawnOptions, caller).ended;
    assert.equal(end.code, 1, end.out);
    assert.match(end.out, /^LOCK_UNAVAILABLE: .*another user's.*its owner should remove it/, end.out);
    assert.equal(fs.statSync(lockOf(w)).mode & 0o777, 0o600);
    assert.equal(fs.statSync(lockOf(w)).uid, 0);
    assert.equal(w.calls('create').length, 0);
  });

  it('takes the lock again when its file was renamed over, while no one holds the new one', async () => {
    const warnings = [];
    const onWarning = (warning) => warnings.push(warning);
    process.on('warning', onWarning);
    try {
      // Renamed over: the file at the path is another, which no one holds.
      const w = world(USERS);
      const options = { ...w.options, stateFile: w.stateFile };
      const route = await loopwire.create(options);
      fs.writeFileSync(path.join(w.dir, 'other'), '');
      fs.renameSync(path.join(w.dir, 'other'), lockOf(w));
      await loopwire.restore(route, options);
      assert.deepEqual(warnings.map((e) => e.code), []);
      assertUsersOutput(w);
      assert.equal(await anotherCanCreate(options), true, 'the lock taken again was let go');
    } finally {
      process.off('warning', onWarning);
    }
  });

  for (const [name, replace] of [
    ['removed', (w) => fs.unlinkSync(lockOf(w))],
    ['renamed over', (w) => {
      fs.writeFileSync(path.join(w.dir, 'new'), '');
      fs.renameSync(path.join(w.dir, 'new'), lockOf(w));
    }],
  ]) {
    it(`a lock file ${name} under a live route lets no other caller create, restore or recover it`, async () => {
      const w = world(USERS);
      const options = { ...w.options, stateFile: w.stateFile };
      const holder = startCaller(options, 'hold');
      await holder.said('created');
      const { route } = JSON.parse(stateText(w));
      replace(w);
      for (const [scenario, theirs, said] of [
        ['create', { ...options, stateFile: path.join(w.dir, 'theirs.json') }, /^BUSY: .*route\.owner/],
        ['create', w.options, /^BUSY: /],
        ['recover', options, /^recovered false\n$/],
      ]) {
        const end = await startCaller(theirs, scenario).ended;
        assert.match(end.out, said, `${scenario} ${JSON.stringify(theirs.stateFile)}`);
      }
      await rejection(loopwire.restore({ originalOutputID: 70 }, options), 'BUSY');
      assert.equal(w.read().defaultOutput, route.deviceID, 'the live route is in place');
      assert.deepEqual(liveAggregates(w).map((d) => d.id), [route.deviceID]);
      holder.child.kill('SIGKILL');
      await holder.ended;
      assert.equal(await loopwire.recover(options), true, 'settled once its owner is gone');
      assertUsersOutput(w);
    });
  }

  it('a holder whose lock another took restores only a route on record as its own, and says LOCK_LOST', async () => {
    const warnings = [];
    const onWarning = (warning) => warnings.push(warning);
    process.on('warning', onWarning);
    // Another holds the lock of a new file at the path.
    const holdNewLock = async (w) => {
      const holder = spawn('/usr/bin/flock', ['-x', lockOf(w), '-c', 'echo held; exec sleep 30'],
        { stdio: ['ignore', 'pipe', 'ignore'], detached: true });
      await new Promise((resolve) => holder.stdout.once('data', resolve));
      return () => process.kill(-holder.pid, 'SIGKILL');
    };
    try {
      // The record says the route is this process's: restored, with a warning.
      const w = world(USERS);
      const options = { ...w.options, stateFile: w.stateFile };
      const route = await loopwire.create(options);
      fs.unlinkSync(lockOf(w));
      const letGo = await holdNewLock(w);
      try {
        await loopwire.restore(route, options);
      } finally {
        letGo();
      }
      assertUsersOutput(w);
      assert.deepEqual(warnings.map((e) => [e.code, e.path]), [['LOCK_LOST', lockOf(w)]]);
      // The lock's file and the owner record both removed: another app made
      // its route over this one's, and holds the lock. Its route is left alone.
      const v = world(USERS);
      const vOptions = { ...v.options, stateFile: v.stateFile };
      const held = await loopwire.create(vOptions);
      fs.unlinkSync(lockOf(v));
      fs.rmSync(ownerOf(v), { force: true });
      const theirs = path.join(v.dir, 'theirs.json');
      const other = startCaller({ ...vOptions, stateFile: theirs }, 'hold');
      await other.said('created');
      const { route: theirRoute } = JSON.parse(fs.readFileSync(theirs, 'utf8'));
      const runs = v.calls('end').length;
      const lost = await rejection(loopwire.restore(held, vOptions), 'LOCK_LOST');
      assert.equal(lost.path, lockOf(v));
      assert.equal(v.calls('end').length, runs, 'no tool ran');
      assert.equal(v.read().defaultOutput, theirRoute.deviceID, 'the other app\'s route is in place');
      assert.deepEqual(liveAggregates(v).map((d) => d.id), [theirRoute.deviceID]);
      await rejection(loopwire.create(vOptions), 'BUSY');
      other.child.kill('SIGKILL');
      await other.ended;
      assert.equal(await loopwire.recover({ ...vOptions, stateFile: theirs }), true);
      assertUsersOutput(v);
    } finally {
      process.off('warning', onWarning);
    }
  });

  it('refreshes the times of a lock file it did not make, and keeps the owner record only while it holds the route', async () => {
    const w = world(USERS);
    const options = { ...w.options, stateFile: w.stateFile };
    fs.writeFileSync(lockOf(w), '');
    const old = new Date('2001-01-01T00:00:00Z');
    fs.utimesSync(lockOf(w), old, old);
    const before = process.umask(0o077);
    let route;
    try {
      route = await loopwire.create(options);
    } finally {
      process.umask(before);
    }
    assert.ok(fs.statSync(lockOf(w)).mtimeMs > Date.now() - 60000, 'the lock file looks old to a clean-up of /tmp');
    assert.equal(JSON.parse(fs.readFileSync(ownerOf(w), 'utf8')).owner.pid, process.pid);
    assert.equal(fs.statSync(ownerOf(w)).mode & 0o777, 0o644, 'every user can read whose the route is');
    await loopwire.restore(route, options);
    assert.equal(fs.existsSync(ownerOf(w)), false);
    // What is at the owner record's path and is no record of the client's is left as it is.
    for (const [what, make] of [['text', (file) => fs.writeFileSync(file, 'notes\n')],
      ['a link', (file) => fs.symlinkSync(w.stateFile, file)]]) {
      const v = world(USERS);
      make(ownerOf(v));
      const error = await rejection(loopwire.create({ ...v.options, stateFile: v.stateFile }), 'BAD_STATE');
      assert.equal(error.path, ownerOf(v), what);
      assert.equal(v.calls('create').length, 0);
      assert.ok(fs.lstatSync(ownerOf(v)).isSymbolicLink() || fs.readFileSync(ownerOf(v), 'utf8') === 'notes\n');
    }
  });

  it('two restore()s of one route let go of its lock once, and the second settles as the first', async () => {
    const w = world(USERS);
    const options = { ...w.options, stateFile: w.stateFile };
    const mine = path.join(w.dir, 'mine');
    for (let round = 0; round < 10; round += 1) {
      const route = await loopwire.create(options);
      let fd;
      // The file opened after the first restore may get the lock's old
      // descriptor number: it stays this process's own.
      await Promise.all([loopwire.restore(route, options).then(() => { fd = fs.openSync(mine, 'w'); }),
        loopwire.restore(route, options)]);
      try {
        fs.writeSync(fd, 'x');
      } finally {
        fs.closeSync(fd);
      }
      assertUsersOutput(w);
    }
    assert.equal(w.calls('end').length, 20, 'one create and one restore ran in each round');
    // A restore that fails: both reject with its error, and the route keeps the lock.
    const route = await loopwire.create({ ...options, timeoutMs: 1000 });
    fs.writeFileSync(options.env.LOOPWIRE_SIM_WORLD, JSON.stringify({ ...w.read(), delaysMs: { destroy: 3000 } }));
    const [first, second] = await Promise.allSettled([loopwire.restore(route, { ...options, timeoutMs: 1000 }),
      loopwire.restore(route, { ...options, timeoutMs: 1000 })]);
    assert.equal(first.reason.code, 'TIMEOUT');
    assert.equal(second.reason, first.reason);
    assert.equal(await anotherCanCreate(options), false, 'the lock stays with the route');
    fs.writeFileSync(options.env.LOOPWIRE_SIM_WORLD, JSON.stringify({ ...w.read(), delaysMs: {} }));
    await loopwire.restore(route, options);
    assertUsersOutput(w);
    assert.equal(await anotherCanCreate(options), true);
  });

  // Another flock at /usr/bin/flock, in a mount namespace of the caller's own.
  const canUnshare = spawnSync('unshare', ['-m', 'true']).status === 0;
  it('bounds the check with flock by flock\'s exit and a second, and leaves nothing of it running', {
    skip: !canUnshare && 'needs a mount namespace (root), to put another flock at /usr/bin/flock',
  }, async () => {
    for (const [name, script, said] of [
      ['leaves a child holding its standard error', 'sleep 30 &\necho $! >> "$PIDS"\nexec "$REAL" "$@"\n', /^created\n$/],
      ['never ends', 'sleep 30 &\necho $! >> "$PIDS"\necho $$ >> "$PIDS"\nexec sleep 30\n', /^LOCK_UNAVAILABLE: .*within 1000 ms/],
    ]) {
      const w = world(USERS);
      const fake = path.join(w.dir, 'flock');
      const pids = path.join(w.dir, 'pids');
      fs.copyFileSync('/usr/bin/flock', path.join(w.dir, 'real-flock'));
      fs.writeFileSync(fake, `#!/bin/sh\n${script}`, { mode: 0o755 });
      const options = { ...w.options, stateFile: w.stateFile };
      const started = Date.now();
      const caller = spawn('unshare', ['-m', 'sh', '-c', 'mount --bind "$FAKE" /usr/bin/flock && exec "$@"', 'sh',
        process.execPath, CALLER, JSON.stringify(options), 'create'],
      { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, FAKE: fake, PIDS: pids, REAL: path.join(w.dir, 'real-flock') } });
      let out = '';
      caller.stdout.on('data', (chunk) => { out += chunk; });
      caller.stderr.on('data', (chunk) => { out += chunk; });
      await new Promise((resolve) => caller.on('exit', resolve));
      const took = Date.now() - started;
      assert.match(out, said, name);
      assert.ok(took < 4000, `${name}: took ${took} ms`);
      for (const pid of fs.readFileSync(pids, 'utf8').trim().split('\n').map(Number)) {
        const stat = spawnSync('ps', ['-o', 'stat=', '-p', String(pid)], { encoding: 'utf8' }).stdout.trim();
        assert.ok(stat === '' || stat.startsWith('Z'), `${name}: pid ${pid} is still running (${stat})`);
      }
    }
  });

  it('trusts no flock on the PATH: one that says yes to everything gives no second holder', async () => {
    const w = world(USERS);
    const options = { ...w.options, stateFile: w.stateFile };
    const fake = path.join(w.dir, 'bin');
    fs.mkdirSync(fake);
    fs.writeFileSync(path.join(fake, 'flock'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
    const withFake = { ...options, env: { ...options.env, PATH: `${fake}:${process.env.PATH}` } };
    const route = await loopwire.create(withFake);
    const other = startCaller(options, 'cycle', { env: { ...process.env, PATH: `${fake}:${process.env.PATH}` } });
    const end = await other.ended;
    assert.match(end.out, /^BUSY/, end.out);
    await loopwire.restore(route, withFake);
    assertUsersOutput(w);
  });

  it('withRoute whose restore fails hands the route back on fn\'s error, and keeps the lock until a restore succeeds', async () => {
    const w = world(USERS);
    // A restore that takes longer than the calls may: its tool is killed,
    // and the route stays up.
    const options = { ...w.options, stateFile: w.stateFile, timeoutMs: 1000 };
    const failing = new Error('fn failed');
    const error = await loopwire.withRoute(async () => {
      fs.writeFileSync(options.env.LOOPWIRE_SIM_WORLD, JSON.stringify({ ...w.read(), delaysMs: { destroy: 3000 } }));
      throw failing;
    }, options).then(() => assert.fail('resolved'), (e) => e);
    assert.equal(error, failing);
    assert.ok(error.restoreError instanceof loopwire.LoopwireError, String(error.restoreError));
    assert.equal(typeof error.route.deviceID, 'number');
    assert.equal(await anotherCanCreate(options), false, 'the lock stays with the route');
    const fixed = { ...w.read(), delaysMs: {} };
    fs.writeFileSync(options.env.LOOPWIRE_SIM_WORLD, JSON.stringify(fixed));
    await loopwire.restore(error.route, options);
    assertUsersOutput(w);
    // An fn that throws something that is not an object: RESTORE_FAILED, its cause what was thrown.
    const v = world(USERS);
    const vOptions = { ...v.options, stateFile: v.stateFile, timeoutMs: 1000 };
    const plain = await rejection(loopwire.withRoute(async () => {
      fs.writeFileSync(vOptions.env.LOOPWIRE_SIM_WORLD, JSON.stringify({ ...v.read(), delaysMs: { destroy: 3000 } }));
      throw 'a string';
    }, vOptions), 'RESTORE_FAILED');
    assert.equal(plain.cause, 'a string');
    const again = { ...v.read(), delaysMs: {} };
    fs.writeFileSync(vOptions.env.LOOPWIRE_SIM_WORLD, JSON.stringify(again));
    await loopwire.restore(plain.route, vOptions);
    assertUsersOutput(v);
  });

  it('a restore() during this process\'s own create() waits for it, then restores as if after it', async () => {
    const w = world({ ...USERS, delaysMs: { create: 400 } });
    const options = { ...w.options, stateFile: w.stateFile };
    const order = [];
    const trace = () => fs.readFileSync(w.options.env.LOOPWIRE_SIM_TRACE, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    let restoreCallsAtCreate;
    const creating = loopwire.create(options).then((route) => {
      order.push('created');
      // The restore's tool has not begun: the route create() gives is up.
      const lines = trace();
      restoreCallsAtCreate = lines.length - 1 - lines.findIndex((l) => l.op === 'end');
      return route;
    });
    await sleep(50);
    const restoring = loopwire.restore({ originalOutputID: HEADPHONES.id }, options).then(() => order.push('restored'));
    const route = await creating;
    await restoring;
    assert.deepEqual(order, ['created', 'restored']);
    assert.equal(restoreCallsAtCreate, 0, 'the restore ran while create() was still settling');
    assert.equal(typeof route.deviceID, 'number');
    assertUsersOutput(w);
    assert.equal(await anotherCanCreate(options), true, 'the restore let go of the lock');
  });
});
