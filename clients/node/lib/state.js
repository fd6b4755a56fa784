'use strict';
// The state file: one record of what a crash of its caller would leave
// behind, a route or a create in flight, and whose it is. The owner is the
// caller's pid, the boot it runs in, and a token of this process, so that a
// pid reused by another process, in this boot or after a reboot, is not
// taken for the owner. A caller replaces or removes only its own record.
//
// The file is opened without blocking and taken only when it is a regular
// file (or a link to one) of at most 64 KiB; every write goes to a
// temporary file beside it, is flushed and renamed into place, so a reader
// finds the old record or the new one, never half of one.

const crypto = require('node:crypto');
const { constants, readFileSync } = require('node:fs');
const fs = require('node:fs/promises');
const os = require('node:os');
const path = require('node:path');

const { failure, fileError, LoopwireError } = require('./errors');
const { isDeviceID } = require('./protocol');

const MAX_STATE_BYTES = 64 * 1024;
// A boot time worked out from the clock and the uptime moves by a second or
// so between readings, and with any step of the clock; two readings closer
// than this are the same boot.
const SAME_BOOT_MS = 60 * 1000;

// Tells this process apart from any earlier one that had its pid.
const TOKEN = crypto.randomBytes(16).toString('hex');

const bootTime = () => Math.round(Date.now() - os.uptime() * 1000);
const self = () => ({ token: TOKEN, pid: process.pid, boot: bootTime() });
const isOurs = (owner) => owner !== undefined && owner.token === TOKEN && owner.pid === process.pid;
const sameBoot = (boot) => boot !== undefined && Math.abs(boot - bootTime()) <= SAME_BOOT_MS;

// A process that has ended but was never reaped (its parent died, and the
// system's first process does not reap, as in many containers) still has
// its pid; Linux tells its state in /proc. Elsewhere the system reaps.
function isZombie(pid) {
  let stat;
  try {
    stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return false;
  }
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

// Whether the caller that wrote a record may still be running. A record
// without an owner, or from another boot, is a dead caller's.
function ownerAlive(owner) {
  if (owner === undefined) return false;
  if (isOurs(owner)) return true;
  if (owner.pid === process.pid) return false;  // an earlier process with this pid
  if (owner.boot === undefined) return pidAlive(owner.pid);  // written before records named their boot
  return sameBoot(owner.boot) && pidAlive(owner.pid);
}

// Whether a record belongs to another caller that may still be running.
const heldByAnother = (owner) => !isOurs(owner) && ownerAlive(owner);

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isPid = (value) => Number.isInteger(value) && value > 0;
const isTime = (value) => Number.isFinite(value) && value >= 0;

function validOwner(owner) {
  return isObject(owner) && typeof owner.token === 'string' && isPid(owner.pid) && isTime(owner.boot);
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

// The record in the state file, or undefined when there is none. Anything
// but a regular file is refused before a byte of it is read.
async function readState(stateFile) {
  let handle;
  try {
    handle = await fs.open(stateFile, constants.O_RDONLY | constants.O_NONBLOCK);
  } catch (error) {
    if (error.code === 'ENOENT') return undefined;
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
    info = await fs.stat(stateFile);
  } catch (error) {
    if (error.code === 'ENOENT') return;
    throw fileError(doing, stateFile, error);
  }
  if (info.isDirectory()) throw folderError(doing, stateFile);
  if (!info.isFile()) throw failure(stateFile, 'BAD_STATE', 'is not a regular file', { path: stateFile });
}

const temporaryPattern = (stateFile) =>
  new RegExp(`^\\.${path.basename(stateFile).replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\.([0-9]+)\\.[0-9a-f]{12}\\.tmp$`);

// Writes the record beside the state file, then renames it into place.
async function saveState(stateFile, record) {
  await checkReplaceable(stateFile, 'write');
  const temporary = path.join(path.dirname(stateFile),
    `.${path.basename(stateFile)}.${process.pid}.${crypto.randomBytes(6).toString('hex')}.tmp`);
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

// Whether the state file could be removed afterwards: its folder takes
// changes.
async function checkRemovable(stateFile) {
  try {
    await fs.access(path.dirname(stateFile), constants.W_OK | constants.X_OK);
  } catch (error) {
    throw fileError('remove', stateFile, error);
  }
}

// Removes the state file when the record it holds passes the test (by
// default: it is this caller's), and only then.
async function removeState(stateFile, test = (found) => isOurs(found.owner)) {
  const found = await readClientRecord(stateFile);
  if (found === undefined || !test(found)) return;
  try {
    await fs.unlink(stateFile);
  } catch (error) {
    if (error.code !== 'ENOENT') throw fileError('remove', stateFile, error);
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
  self, isOurs, heldByAnother, pidAlive, sameBoot, readState, readClientRecord, saveState, checkRemovable, removeState,
  removeLeftovers,
};
