'use strict';
// The state file: one record of what a crash of its caller would leave
// behind, a route or a create in flight, and whose it is. The owner is the
// caller's pid, that process's start time, the boot it runs in, and a token
// of this process, so that a pid reused by another process, in this boot or
// after a reboot, is not taken for the owner. A caller replaces or removes
// only its own record, and every read-check-write of the file holds the
// lock beside it.
//
// The file is opened without blocking and taken only when it is a regular
// file (not a link) of at most 64 KiB; every write goes to a temporary file
// beside it, is flushed and renamed into place, so a reader finds the old
// record or the new one, never half of one.

const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const { constants, readFileSync } = require('node:fs');
const fs = require('node:fs/promises');
const os = require('node:os');
const path = require('node:path');

const { failure, fileError, LoopwireError } = require('./errors');
const { isDeviceID } = require('./protocol');

const MAX_STATE_BYTES = 64 * 1024;
// Records written before owners named their boot by the system's boot id
// hold a boot time worked out from the clock and the uptime; two such
// readings closer than this are the same boot.
const SAME_BOOT_MS = 60 * 1000;
// How long a caller waits for another to finish its read-check-write of the
// state file: a few file operations.
const LOCK_WAIT_MS = 3000;
// A lock file still empty after this long was left by a caller that died
// between making it and writing its owner.
const EMPTY_LOCK_MS = 2000;
// Longest file name most file systems take.
const MAX_NAME_BYTES = 255;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What a command prints, or undefined when it cannot run or fails.
function commandOutput(file, args) {
  const result = spawnSync(file, args, { encoding: 'utf8', env: { ...process.env, LC_ALL: 'C' }, timeout: 5000 });
  if (result.error || result.status !== 0) return undefined;
  const text = result.stdout.trim();
  return text === '' ? undefined : text;
}

function readText(file) {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return undefined;
  }
}

// When a process started, as the system tells it: on Linux the start time
// in clock ticks after boot (/proc/<pid>/stat), on macOS the kernel's start
// time as ps prints it; undefined where neither answers.
function processStart(pid) {
  if (!Number.isInteger(pid) || pid <= 0) return undefined;
  if (process.platform === 'linux') {
    const stat = readText(`/proc/${pid}/stat`);
    if (stat === undefined) return undefined;
    // Fields after the command name, which may hold blanks and parentheses.
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
  }
  if (process.platform === 'darwin') return commandOutput('/bin/ps', ['-o', 'lstart=', '-p', String(pid)]);
  return undefined;
}

// This boot's identity from the system, not from the clock: Linux's boot
// id, macOS's boot session UUID.
function systemBootID() {
  if (process.platform === 'linux') return readText('/proc/sys/kernel/random/boot_id')?.trim() || undefined;
  if (process.platform === 'darwin') return commandOutput('/usr/sbin/sysctl', ['-n', 'kern.bootsessionuuid']);
  return undefined;
}

// Tells this process apart from any earlier one that had its pid.
const TOKEN = crypto.randomBytes(16).toString('hex');
const bootTime = () => Math.round(Date.now() - os.uptime() * 1000);
let identity;
function ownIdentity() {
  if (identity === undefined) {
    identity = { start: processStart(process.pid), boot: systemBootID() };
  }
  return identity;
}

function self() {
  const { start, boot } = ownIdentity();
  const owner = { token: TOKEN, pid: process.pid, boot: boot ?? bootTime() };
  if (start !== undefined) owner.start = start;
  return owner;
}
const isOurs = (owner) => owner !== undefined && owner.token === TOKEN && owner.pid === process.pid;
// A boot named by the system's id is compared as such; a boot time (from
// an older record, or a system without an id) by the clock.
function sameBoot(boot) {
  if (typeof boot === 'string') return boot === ownIdentity().boot;
  return Number.isFinite(boot) && Math.abs(boot - bootTime()) <= SAME_BOOT_MS;
}

// A process that has ended but was never reaped (its parent died, and the
// system's first process does not reap, as in many containers) still has
// its pid; Linux tells its state in /proc. Elsewhere the system reaps.
function isZombie(pid) {
  const stat = readText(`/proc/${pid}/stat`);
  if (stat === undefined) return false;
  return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) === 'Z';
}

function pidAlive(pid) {
  if (!Number.isInteger(pid) || pid <= 0) return false;
  try {
    process.kill(pid, 0);
  } catch (error) {
    return error.code === 'EPERM';
  }
  return !isZombie(pid);
}

// Whether the caller that wrote a record may still be running: the same
// boot, a live pid, and, when the record names it, the same start time (a
// pid now held by another process is a different caller). A record without
// an owner is a dead caller's.
function ownerAlive(owner) {
  if (owner === undefined) return false;
  if (isOurs(owner)) return true;
  if (owner.pid === process.pid) return false;  // an earlier process with this pid
  if (owner.boot !== undefined && !sameBoot(owner.boot)) return false;
  if (!pidAlive(owner.pid)) return false;
  return owner.start === undefined || processStart(owner.pid) === owner.start;
}

// Whether a record belongs to another caller that may still be running.
const heldByAnother = (owner) => !isOurs(owner) && ownerAlive(owner);

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isPid = (value) => Number.isInteger(value) && value > 0;
const isTime = (value) => Number.isFinite(value) && value >= 0;

function validOwner(owner) {
  return isObject(owner) && typeof owner.token === 'string' && isPid(owner.pid) &&
    (isTime(owner.boot) || (typeof owner.boot === 'string' && owner.boot !== '')) &&
    (owner.start === undefined || typeof owner.start === 'string');
}

function validCreating(creating) {
  return isObject(creating) && isTime(creating.startedAt) && isTime(creating.boundMs) &&
    Number.isInteger(creating.attempts) && creating.attempts >= 0 &&
    Array.isArray(creating.toolPids) && creating.toolPids.every(isPid) &&
    (creating.originalOutputID === undefined || isDeviceID(creating.originalOutputID));
}

function validRoute(route) {
  return isObject(route) && isDeviceID(route.originalOutputID) &&
    (route.deviceID === undefined || route.deviceID === null || isDeviceID(route.deviceID));
}

// The record a file's text holds: { owner, creating } or { owner, route },
// and `raw`, the record as it stands in the file.
// Records of the client's first version (a bare route, or a create in
// flight named by its caller's pid) are read too.
function parseRecord(stateFile, text) {
  const bad = (why, cause) => failure(stateFile, 'BAD_STATE', why, { path: stateFile, cause });
  let record;
  try {
    record = JSON.parse(text);
  } catch (error) {
    throw bad('holds no record of loopwire\'s', error);
  }
  if (!isObject(record)) throw bad('holds no record of loopwire\'s');
  return { ...recordOf(record, bad), raw: record };
}

function recordOf(record, bad) {
  if (record.owner !== undefined) {
    if (!validOwner(record.owner)) throw bad('names no owner');
    if (record.creating !== undefined) {
      if (!validCreating(record.creating)) throw bad('holds no create in flight');
      return { owner: record.owner, creating: record.creating };
    }
    if (!validRoute(record.route)) throw bad('holds no route');
    return { owner: record.owner, route: record.route };
  }
  if (record.creating !== undefined) {
    const old = record.creating;
    const valid = isObject(old) && isPid(old.callerPid) && isTime(old.startedAt) && isTime(old.boundMs) &&
      Array.isArray(old.toolPids) && old.toolPids.every(isPid) &&
      (old.originalOutputID === undefined || isDeviceID(old.originalOutputID));
    if (!valid) throw bad('holds no create in flight');
    const creating = { startedAt: old.startedAt, boundMs: old.boundMs, toolPids: old.toolPids,
      // It recorded a pid only after the tool started: one attempt at least.
      attempts: Math.max(old.toolPids.length, 1) };
    if (old.originalOutputID !== undefined) creating.originalOutputID = old.originalOutputID;
    return { owner: { pid: old.callerPid }, creating };
  }
  if (!validRoute(record)) throw bad('holds no route');
  return { owner: undefined, route: record };
}

// A folder where the state file should be: Node's own EISDIR, named for the
// state file.
const folderError = (doing, stateFile) => fileError(doing, stateFile,
  Object.assign(new Error('is a folder'), { code: 'EISDIR', errno: -os.constants.errno.EISDIR }));

// A link where the state file should be: the file it names is not the
// client's, and replacing the link would leave that file's record behind.
const linkError = (stateFile) => failure(stateFile, 'BAD_STATE', 'is a symbolic link', { path: stateFile });

// The record in the state file, or undefined when there is none. Anything
// but a regular file is refused before a byte of it is read.
async function readState(stateFile) {
  let handle;
  try {
    handle = await fs.open(stateFile, constants.O_RDONLY | constants.O_NONBLOCK | constants.O_NOFOLLOW);
  } catch (error) {
    if (error.code === 'ENOENT') return undefined;
    if (error.code === 'ELOOP') throw linkError(stateFile);
    throw fileError('read', stateFile, error);
  }
  let text;
  try {
    const info = await handle.stat();
    if (info.isDirectory()) throw folderError('read', stateFile);
    if (!info.isFile()) throw failure(stateFile, 'BAD_STATE', 'is not a regular file', { path: stateFile });
    const buffer = Buffer.alloc(MAX_STATE_BYTES + 1);
    let bytes = 0;
    for (;;) {
      const { bytesRead } = await handle.read(buffer, bytes, buffer.length - bytes, bytes);
      if (bytesRead === 0 || bytes + bytesRead === buffer.length) {
        bytes += bytesRead;
        break;
      }
      bytes += bytesRead;
    }
    if (bytes > MAX_STATE_BYTES) {
      throw failure(stateFile, 'BAD_STATE', `is larger than ${MAX_STATE_BYTES} bytes`, { path: stateFile });
    }
    text = buffer.subarray(0, bytes).toString('utf8');
  } catch (error) {
    if (error instanceof LoopwireError || error.path === stateFile) throw error;
    throw fileError('read', stateFile, error);
  } finally {
    await handle.close();
  }
  return parseRecord(stateFile, text);
}

// The record in the state file, or undefined when there is none or the
// file holds no record of the client's; a file that cannot be read rejects.
async function readClientRecord(stateFile) {
  return readState(stateFile).catch((error) => {
    if (error instanceof LoopwireError) return undefined;
    throw error;
  });
}

// Refuses a state path that exists and is not a regular file: it is not
// the client's to replace.
async function checkReplaceable(stateFile, doing) {
  let info;
  try {
    info = await fs.lstat(stateFile);
  } catch (error) {
    if (error.code === 'ENOENT') return;
    throw fileError(doing, stateFile, error);
  }
  if (info.isSymbolicLink()) throw linkError(stateFile);
  if (info.isDirectory()) throw folderError(doing, stateFile);
  if (!info.isFile()) throw failure(stateFile, 'BAD_STATE', 'is not a regular file', { path: stateFile });
}

// What the names of the client's files beside the state file start with:
// its own name, or, when a name that long leaves no room for the rest, its
// start and a digest of the whole.
function sideName(stateFile) {
  const base = path.basename(stateFile);
  if (Buffer.byteLength(base) <= MAX_NAME_BYTES - 40) return base;
  const digest = crypto.createHash('sha256').update(base).digest('hex').slice(0, 16);
  return `${Buffer.from(base).subarray(0, 150).toString('utf8').replace(/\uFFFD+$/, '')}~${digest}`;
}

const temporaryPattern = (stateFile) =>
  new RegExp(`^\\.${sideName(stateFile).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\.([0-9]+)\\.[0-9a-f]{12}\\.tmp$`);

// Writes the record beside the state file, then renames it into place.
async function saveState(stateFile, record) {
  await checkReplaceable(stateFile, 'write');
  const temporary = path.join(path.dirname(stateFile),
    `.${sideName(stateFile)}.${process.pid}.${crypto.randomBytes(6).toString('hex')}.tmp`);
  try {
    const handle = await fs.open(temporary, 'wx', 0o600);
    try {
      await handle.writeFile(`${JSON.stringify(record)}\n`);
      await handle.sync();
    } finally {
      await handle.close();
    }
    await fs.rename(temporary, stateFile);
  } catch (error) {
    await fs.rm(temporary, { force: true }).catch(() => {});
    throw fileError('write', stateFile, error);
  }
}

// Removes the state file when the record it holds passes the test (by
// default: it is this caller's), and only then.
async function removeState(stateFile, test = (found) => isOurs(found.owner)) {
  await withLock(stateFile, async () => {
    const found = await readClientRecord(stateFile);
    if (found === undefined || !test(found)) return;
    try {
      await fs.unlink(stateFile);
    } catch (error) {
      if (error.code !== 'ENOENT') throw fileError('remove', stateFile, error);
    }
  });
}

// The lock beside the state file: a file made exclusively that names its
// holder as a record names its owner. A holder that has died is found by
// the same liveness test and its lock taken away; the system offers no lock
// that a dead process lets go of and that every platform's Node reaches.
const lockPath = (stateFile) => path.join(path.dirname(stateFile), `.${sideName(stateFile)}.lock`);

// The lock's holder, its text and the file's inode; undefined when there is
// no lock.
async function readLock(file) {
  let handle;
  try {
    handle = await fs.open(file, constants.O_RDONLY | constants.O_NONBLOCK | constants.O_NOFOLLOW);
  } catch (error) {
    if (error.code === 'ENOENT') return undefined;
    throw error;
  }
  try {
    const info = await handle.stat();
    if (!info.isFile() || info.size > 1024) return { text: null, ino: info.ino, alive: true, stranger: true };
    const text = await handle.readFile('utf8');
    let holder;
    try {
      holder = JSON.parse(text);
    } catch {
      holder = undefined;
    }
    const alive = validOwner(holder) ? ownerAlive(holder) : Date.now() - info.mtimeMs < EMPTY_LOCK_MS;
    return { text, ino: info.ino, alive, pid: holder?.pid };
  } finally {
    await handle.close();
  }
}

// Takes a dead holder's lock away: moved aside, and put back should it turn
// out to be another caller's lock, made since it was read.
async function breakLock(file, dead) {
  const aside = `${file}.${TOKEN}.stale`;
  try {
    await fs.rename(file, aside);
  } catch (error) {
    if (error.code === 'ENOENT') return;
    throw error;
  }
  const moved = await readLock(aside).catch(() => undefined);
  if (moved !== undefined && (moved.ino !== dead.ino || moved.text !== dead.text)) {
    await fs.link(aside, file).catch(() => {});
  }
  await fs.unlink(aside).catch(() => {});
}

// Runs fn holding the state file's lock, and lets go of it afterwards. A
// lock that another live caller holds longer than LOCK_WAIT_MS rejects with
// BUSY; one that is not a file of the client's, with BAD_STATE.
async function withLock(stateFile, fn) {
  const file = lockPath(stateFile);
  const text = `${JSON.stringify(self())}\n`;
  const until = Date.now() + LOCK_WAIT_MS;
  for (;;) {
    try {
      const handle = await fs.open(file, 'wx', 0o600);
      try {
        await handle.writeFile(text);
      } finally {
        await handle.close();
      }
      break;
    } catch (error) {
      if (error.code !== 'EEXIST') throw fileError('lock', stateFile, error);
    }
    let holder;
    try {
      holder = await readLock(file);
    } catch (error) {
      throw fileError('lock', stateFile, error);
    }
    if (holder === undefined) continue;
    if (holder.stranger) {
      throw failure(stateFile, 'BAD_STATE', `has a lock beside it that is not the client's: ${file}`, { path: stateFile });
    }
    if (!holder.alive) {
      await breakLock(file, holder).catch((error) => { throw fileError('lock', stateFile, error); });
      continue;
    }
    if (Date.now() >= until) {
      throw failure(stateFile, 'BUSY', `is in use by another caller${holder.pid ? ` (pid ${holder.pid})` : ''}`,
        { path: stateFile });
    }
    await sleep(10 + Math.random() * 20);
  }
  try {
    return await fn();
  } finally {
    const now = await readLock(file).catch(() => undefined);
    if (now !== undefined && now.text === text) await fs.unlink(file).catch(() => {});
  }
}

// Removes temporary files beside the state file that callers left when
// they died during a save: their pid is gone, or they are older than this
// boot. Nothing else in the folder is touched.
async function removeLeftovers(stateFile) {
  const folder = path.dirname(stateFile);
  const pattern = temporaryPattern(stateFile);
  const names = await fs.readdir(folder).catch(() => []);
  for (const name of names) {
    const matched = pattern.exec(name);
    if (!matched) continue;
    const pid = Number(matched[1]);
    if (pid === process.pid) continue;
    const file = path.join(folder, name);
    const info = await fs.lstat(file).catch(() => undefined);
    if (info === undefined || !info.isFile()) continue;
    if (pidAlive(pid) && info.mtimeMs >= bootTime() - SAME_BOOT_MS) continue;
    await fs.unlink(file).catch(() => {});
  }
}

module.exports = {
  self, isOurs, heldByAnother, pidAlive, processStart, sameBoot, readState, readClientRecord, saveState, removeState,
  removeLeftovers, withLock,
};
