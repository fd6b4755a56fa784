'use strict';
// The state file: one record of what a crash of its caller would leave
// behind, a route or a create in flight, and whose it is. Every change of it
// is made holding the machine's route lock (lib/lock.js), and a record
// written so says `routeLock`: its owner is gone whenever the lock is free.
// The owner is named too (the caller's pid, that process's start time, the
// boot it runs in, and a token of this process), for the messages and for
// the records of older clients, which took no route lock and are judged by
// those. A caller replaces or removes only its own record.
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
// Longest file name most file systems take.
const MAX_NAME_BYTES = 255;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What a command prints, or undefined when it cannot run or fails.
function commandOutput(file, args, env = {}) {
  const result = spawnSync(file, args, { encoding: 'utf8', env: { ...process.env, LC_ALL: 'C', ...env }, timeout: 5000 });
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

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// A time as ps's lstart prints it in the C locale and UTC
// ("Tue Jan  2 03:04:05 2024"), as seconds since 1970; undefined for
// anything else.
function lstartSeconds(text) {
  const matched = /^[A-Z][a-z]{2} ([A-Z][a-z]{2}) +([0-9]{1,2}) ([0-9]{2}):([0-9]{2}):([0-9]{2}) ([0-9]{4})$/.exec(text);
  const month = matched ? MONTHS.indexOf(matched[1]) : -1;
  if (month === -1) return undefined;
  const [day, hours, minutes, seconds, year] = matched.slice(2).map(Number);
  return String(Date.UTC(year, month, day, hours, minutes, seconds) / 1000);
}

// When a process started, as the system tells it: on Linux the start time
// in clock ticks after boot (/proc/<pid>/stat), on macOS the kernel's start
// time in seconds since 1970, read from ps in UTC so that no time zone (a
// laptop's owner travels) changes it; undefined where neither answers. Both
// are digits; a record of an older client on macOS holds ps's local time
// instead.
function processStart(pid) {
  if (!Number.isInteger(pid) || pid <= 0) return undefined;
  if (process.platform === 'linux') {
    const stat = readText(`/proc/${pid}/stat`);
    if (stat === undefined) return undefined;
    // Fields after the command name, which may hold blanks and parentheses.
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
  }
  if (process.platform === 'darwin') {
    const text = commandOutput('/bin/ps', ['-o', 'lstart=', '-p', String(pid)], { TZ: 'UTC0' });
    return text === undefined ? undefined : lstartSeconds(text);
  }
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
// Kept once both were read; a read that failed is tried again next time.
let identity;
function ownIdentity() {
  if (identity !== undefined) return identity;
  const read = { start: processStart(process.pid), boot: systemBootID() };
  if (read.start !== undefined && read.boot !== undefined) identity = read;
  return read;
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
// boot, a live pid, and, when the record names it in a form that can be
// compared, the same start time (a pid now held by another process is a
// different caller). A start time in local time, as older clients wrote it
// on macOS, cannot be compared without the zone it was written in: such a
// record is judged by pid and boot alone. A read that fails (a boot id or a
// start time the system does not give now) is no proof of death: the owner
// counts as alive. A record without an owner is a dead caller's.
function ownerAlive(owner) {
  if (owner === undefined) return false;
  if (isOurs(owner)) return true;
  if (owner.pid === process.pid) return false;  // an earlier process with this pid
  if (owner.boot !== undefined && ownIdentity().boot !== undefined && !sameBoot(owner.boot)) return false;
  if (!pidAlive(owner.pid)) return false;
  if (owner.start === undefined || !/^[0-9]+$/.test(owner.start)) return true;
  const start = processStart(owner.pid);
  return start === undefined || start === owner.start;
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

// A create in flight; one written without the route lock also names the
// tools it started, since nothing else tells when they have ended.
function validCreating(creating, underLock) {
  return isObject(creating) && isTime(creating.startedAt) && isTime(creating.boundMs) &&
    (underLock || (Number.isInteger(creating.attempts) && creating.attempts >= 0 &&
      Array.isArray(creating.toolPids) && creating.toolPids.every(isPid))) &&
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
    // Written under the route lock: its owner is gone once the lock is free.
    const underLock = record.routeLock === true;
    if (record.creating !== undefined) {
      if (!validCreating(record.creating, underLock)) throw bad('holds no create in flight');
      return { owner: record.owner, creating: record.creating, underLock };
    }
    if (!validRoute(record.route)) throw bad('holds no route');
    return { owner: record.owner, route: record.route, underLock };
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

// A small file's text and what fstat says of it, or undefined when there is
// none, or { refused } for what is not a regular file of at most maxBytes:
// 'link', 'folder', 'special' or 'large'; nothing of such a file is read,
// and opening it does not block. The system's errors are thrown as they come.
async function readSmallFile(file, maxBytes) {
  let handle;
  try {
    handle = await fs.open(file, constants.O_RDONLY | constants.O_NONBLOCK | constants.O_NOFOLLOW);
  } catch (error) {
    if (error.code === 'ENOENT') return undefined;
    if (error.code === 'ELOOP') return { refused: 'link' };
    throw error;
  }
  try {
    const info = await handle.stat();
    if (info.isDirectory()) return { refused: 'folder' };
    if (!info.isFile()) return { refused: 'special' };
    const buffer = Buffer.alloc(maxBytes + 1);
    let bytes = 0;
    for (;;) {
      const { bytesRead } = await handle.read(buffer, bytes, buffer.length - bytes, bytes);
      bytes += bytesRead;
      if (bytesRead === 0 || bytes === buffer.length) break;
    }
    if (bytes > maxBytes) return { refused: 'large' };
    return { text: buffer.subarray(0, bytes).toString('utf8'), info };
  } finally {
    await handle.close();
  }
}

// The record in the state file, or undefined when there is none. Anything
// but a regular file is refused before a byte of it is read.
async function readState(stateFile) {
  let read;
  try {
    read = await readSmallFile(stateFile, MAX_STATE_BYTES);
  } catch (error) {
    throw fileError('read', stateFile, error);
  }
  if (read === undefined) return undefined;
  if (read.refused === 'link') throw linkError(stateFile);
  if (read.refused === 'folder') throw folderError('read', stateFile);
  if (read.refused === 'special') throw failure(stateFile, 'BAD_STATE', 'is not a regular file', { path: stateFile });
  if (read.refused === 'large') {
    throw failure(stateFile, 'BAD_STATE', `is larger than ${MAX_STATE_BYTES} bytes`, { path: stateFile });
  }
  return parseRecord(stateFile, read.text);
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

// A new name for a temporary file beside the file: removeLeftovers knows it
// by its pid once its maker is gone.
const temporaryFor = (file) => path.join(path.dirname(file),
  `.${sideName(file)}.${process.pid}.${crypto.randomBytes(6).toString('hex')}.tmp`);

// Writes the record beside the state file, then renames it into place.
async function saveState(stateFile, record) {
  await checkReplaceable(stateFile, 'write');
  const temporary = temporaryFor(stateFile);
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
// default: it is this caller's), and only then. The caller holds the route
// lock, so no other caller of this client changes the file meanwhile.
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
  self, isOurs, ownerAlive, heldByAnother, pidAlive, processStart, sameBoot, validOwner, readSmallFile, readState,
  readClientRecord, saveState, removeState, removeLeftovers, temporaryFor,
};
