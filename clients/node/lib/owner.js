'use strict';
// The route's owner record: beside the route lock, which process holds the
// route. The lock says so first; the record says so where the lock cannot.
// A lock file removed (a clean-up of /tmp, the user, an installer) or
// replaced is a new file at the path, and a second caller takes its lock
// while the first still holds its route. That caller finds the first's
// record, naming a process that is alive (pid, boot and start time, judged
// as in lib/state.js), and leaves the route alone: BUSY.
//
// A record is written whole beside its path and linked into place, which
// fails while any file is there, so of two callers that both think they
// hold the lock one makes it. The next holder removes the record of a caller
// that is gone. The file is read without trust: a regular file with one
// link, of at most 4 KiB, holding an owner; anything else is BAD_STATE and
// left as it is.

const fs = require('node:fs/promises');

const { failure } = require('./errors');
const state = require('./state');

const MAX_OWNER_BYTES = 4096;

const ownerPath = (lockFile) => `${lockFile.replace(/\.lock$/, '')}.owner`;

const unavailable = (command, file, why, cause) => failure(command, 'LOCK_UNAVAILABLE',
  `cannot use the route's owner record ${file}: ${why}`, { path: file, cause });

const badRecord = (command, file) => failure(command, 'BAD_STATE',
  `the route's owner record ${file} is not a record of the client's: remove it`, { path: file });

const busy = (command, file) => failure(command, 'BUSY',
  `another caller that is running holds the route (its record ${file}), though the route lock's file was removed or ` +
  'replaced: one route at a time per machine', { path: file });

// The record at the path: { owner, dev, ino }, or undefined when there is none.
async function readOwner(command, file) {
  let read;
  try {
    read = await state.readSmallFile(file, MAX_OWNER_BYTES);
  } catch (error) {
    throw unavailable(command, file, error.message, error);
  }
  if (read === undefined) return undefined;
  if (read.refused !== undefined || read.info.nlink !== 1) throw badRecord(command, file);
  let record;
  try {
    record = JSON.parse(read.text);
  } catch {
    throw badRecord(command, file);
  }
  if (record === null || typeof record !== 'object' || !state.validOwner(record.owner)) throw badRecord(command, file);
  return { owner: record.owner, dev: read.info.dev, ino: read.info.ino };
}

// Removes the file at the path when it is still the one read.
async function removeRead(file, found) {
  const now = await fs.lstat(file).catch(() => undefined);
  if (now === undefined || now.ino !== found.ino || now.dev !== found.dev) return;
  await fs.unlink(file).catch((error) => {
    if (error.code !== 'ENOENT') throw error;
  });
}

// Puts this process's record at the path: true, or false when a file is
// there already.
async function linkRecord(command, file) {
  await state.removeLeftovers(file);
  const temporary = state.temporaryFor(file);
  try {
    const handle = await fs.open(temporary, 'wx', 0o644);
    try {
      // Readable by every user, whatever the umask: another user's caller
      // must see whose the route is.
      await handle.chmod(0o644);
      await handle.writeFile(`${JSON.stringify({ owner: state.self() })}\n`);
      await handle.sync();
    } finally {
      await handle.close();
    }
    await fs.link(temporary, file);
    return true;
  } catch (error) {
    if (error.code === 'EEXIST') return false;
    throw unavailable(command, file, error.message, error);
  } finally {
    await fs.unlink(temporary).catch(() => {});
  }
}

// Makes the route this process's on record, for `command` (named in
// errors), once it holds the lock: its own record stays (its times
// refreshed), a gone caller's is replaced, and a live caller's rejects with
// BUSY and is left as it is.
async function claimOwner(command, lockFile) {
  const file = ownerPath(lockFile);
  for (let tries = 0; tries < 3; ++tries) {
    const found = await readOwner(command, file);
    if (found !== undefined) {
      if (state.isOurs(found.owner)) {
        const seconds = Date.now() / 1000;
        await fs.lutimes(file, seconds, seconds).catch(() => {});
        return;
      }
      if (state.ownerAlive(found.owner)) throw busy(command, file);
      try {
        await removeRead(file, found);
      } catch (error) {
        throw unavailable(command, file, `the record of a caller that is gone cannot be removed (${error.code}): ` +
          'its owner should remove it', error);
      }
    }
    if (await linkRecord(command, file)) return;
  }
  throw unavailable(command, file, 'it changed at every try');
}

// Whether the record says the route is this process's.
async function ownsRoute(lockFile) {
  const found = await readOwner('restore', ownerPath(lockFile)).catch(() => undefined);
  return found !== undefined && state.isOurs(found.owner);
}

// Removes this process's record, and no other.
async function dropOwner(lockFile) {
  const file = ownerPath(lockFile);
  const found = await readOwner('restore', file).catch(() => undefined);
  if (found !== undefined && state.isOurs(found.owner)) await removeRead(file, found).catch(() => {});
}

module.exports = { ownerPath, claimOwner, ownsRoute, dropOwner };
