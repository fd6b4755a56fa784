'use strict';
// The route lock: one per machine, so that one route at a time exists among
// the client's callers, across apps, state files, processes, threads and
// copies of this module. The system holds it for as long as a descriptor of
// its open file is open, and lets go when the last one closes, however its
// process ends; so "is the owner alive" is answered by trying the lock. Only
// where the lock's file was removed or replaced, which gives a second lock
// on a new file, does the route's owner record (lib/owner.js) answer it.
//
// On macOS it is taken by open(2) with O_EXLOCK | O_NONBLOCK (a flock lock);
// on Linux, where the tests run, by flock(1) on the same open file, passed as
// the child's descriptor 3: the lock belongs to the open file description,
// so it stays held after flock(1) has ended. Each tool run while the lock is
// held gets the descriptor too, so the lock outlives a caller that dies
// while its tool still runs, until that tool has ended as well.
//
// The descriptor is a raw one, never a FileHandle, which garbage collection
// would close. The client writes nothing into the file, ever: a file at a
// shared path may be someone else's, or a link to it.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { promisify } = require('node:util');

const { failure } = require('./errors');
const { killGroup } = require('./tool');

const { constants } = fs;
const open = promisify(fs.open);
const close = promisify(fs.close);
const fstat = promisify(fs.fstat);
const fchmod = promisify(fs.fchmod);
const futimes = promisify(fs.futimes);

// fs.constants has no O_EXLOCK; on darwin it is 0x20.
const O_EXLOCK = 0x20;
// flock(1)'s exit status when another holds the lock (its -E).
const HELD_STATUS = 75;
// How long the check with flock(1) may take, in all, before the lock counts
// as unavailable.
const FLOCK_BOUND_MS = 1000;
// How long flock(1)'s words on standard error may take to come after it has
// exited: past that, what holds the pipe open is a process it left.
const STDERR_GRACE_MS = 50;
// flock(1) by its absolute path: one found on the PATH could be anyone's.
const FLOCK_PATHS = ['/usr/bin/flock', '/bin/flock'];

// Where the lock is: beside the simulated audio system's world file when the
// environment names one (the world is that machine), else a fixed path in
// /tmp itself (os.tmpdir() is per user on macOS), shared by every app.
function lockPath(env) {
  const world = env.LOOPWIRE_SIM_WORLD;
  if (typeof world === 'string' && world !== '') return `${path.resolve(world)}.route.lock`;
  return '/tmp/loopwire-route.lock';
}

const held = (command, file) => failure(command, 'BUSY',
  `another caller holds the route (the lock ${file}): one route at a time per machine`, { path: file });

// The lock cannot be taken for a reason of the system's, its error the cause.
const unavailable = (command, file, message, cause) => failure(command, 'LOCK_UNAVAILABLE',
  `cannot take the route lock ${file}: ${message}`, { path: file, cause });

const badState = (command, file, what) => failure(command, 'BAD_STATE',
  `the route lock ${file} is ${what}, not a file of the client's: remove it`, { path: file });

// What an open of the path met that is not a lock file.
function openFailure(command, file, error) {
  if (error.code === 'ELOOP') return badState(command, file, 'a symbolic link');
  if (error.code === 'EISDIR') return badState(command, file, 'a folder');
  if (error.code === 'ENXIO') return badState(command, file, 'a socket');
  if (error.code === 'EACCES') {
    return unavailable(command, file, 'it is another user\'s and this user may not open it; its owner should remove it', error);
  }
  return unavailable(command, file, error.message, error);
}

function kindOf(info) {
  if (info.isFIFO()) return 'a pipe';
  if (info.isSocket()) return 'a socket';
  if (info.isDirectory()) return 'a folder';
  if (!info.isFile()) return 'a device';
  return info.nlink > 1 ? `a file with ${info.nlink} links` : undefined;
}

// Opens the lock file: made anew, exclusively, where there is none (the
// client's own, so 0644 whatever the umask), else the one there, read-only.
async function openLockFile(command, file) {
  const common = constants.O_RDONLY | constants.O_NOFOLLOW | constants.O_NONBLOCK |
    (process.platform === 'darwin' ? O_EXLOCK : 0);
  for (let tries = 0; ; ++tries) {
    try {
      const fd = await open(file, common | constants.O_CREAT | constants.O_EXCL, 0o644);
      await fchmod(fd, 0o644).catch(() => {});
      return { fd, made: true };
    } catch (error) {
      if (error.code !== 'EEXIST') throw error;
    }
    try {
      return { fd: await open(file, common), made: false };
    } catch (error) {
      // Gone in between: make it again, a few times at most.
      if (error.code !== 'ENOENT' || tries >= 2) throw error;
    }
  }
}

function flockProgram() {
  for (const candidate of FLOCK_PATHS) {
    try {
      fs.accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // the next one
    }
  }
  return undefined;
}

// flock -n -x on the descriptor, in a child that gets it as fd 3, by the
// deadline: its exit status, or null when it had not exited by then. The
// child leads a process group of its own, and what is left of that group is
// killed once the child has exited (and its words on standard error have
// come, or a short grace has passed) or at the deadline: nothing it started
// holds the call, or the lock's descriptor, past it.
function flockChild(program, fd, deadline) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, ['-n', '-E', String(HELD_STATUS), '-x', '3'],
      { stdio: ['ignore', 'ignore', 'pipe', fd], windowsHide: true, detached: true });
    let stderr = '';
    let status = null;
    let done = false;
    let grace;
    const finish = (error) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      clearTimeout(grace);
      if (child.pid !== undefined) killGroup(child);
      child.stderr.destroy();
      if (error !== undefined) reject(error);
      else resolve({ status, stderr: stderr.trim() });
    };
    const timer = setTimeout(() => finish(), Math.max(0, deadline - Date.now()));
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('error', finish);
    child.on('exit', (code, signal) => {
      status = code ?? signal;
      grace = setTimeout(() => finish(), STDERR_GRACE_MS);
    });
    child.on('close', () => finish());
  });
}

// Linux: the lock taken through flock(1), and then seen held from a new
// open of the same file, which a lock that was not really taken would grant.
async function flockLock(command, file, fd, info) {
  const program = flockProgram();
  if (program === undefined) {
    throw unavailable(command, file, `no flock(1) in ${FLOCK_PATHS.join(' or ')}: install util-linux`);
  }
  const deadline = Date.now() + FLOCK_BOUND_MS;
  const answer = (result) => (result.status === null ? `${program} did not answer within ${FLOCK_BOUND_MS} ms`
    : `${program} ended with ${result.status}: ${result.stderr}`);
  const taken = await flockChild(program, fd, deadline).catch((error) => { throw unavailable(command, file, error.message, error); });
  if (taken.status === HELD_STATUS) throw held(command, file);
  if (taken.status !== 0) throw unavailable(command, file, answer(taken));
  let probe;
  try {
    probe = await open(file, constants.O_RDONLY | constants.O_NOFOLLOW | constants.O_NONBLOCK);
    const again = await fstat(probe);
    if (again.ino !== info.ino || again.dev !== info.dev) throw new Error('the file was replaced meanwhile');
    const seen = await flockChild(program, probe, deadline);
    if (seen.status === null) throw new Error(answer(seen));
    if (seen.status !== HELD_STATUS) throw new Error(`${program} said the lock was taken, yet a new open takes it too`);
  } catch (error) {
    if (error.code === 'LOCK_UNAVAILABLE') throw error;
    throw unavailable(command, file, error.message, error);
  } finally {
    if (probe !== undefined) await close(probe).catch(() => {});
  }
}

// Opens the lock file and tries the lock once, for `command` (named in
// errors): the lock ({ file, fd, dev, ino, made }) when it is taken, which
// holds it until releaseLock; a BUSY LoopwireError when another holds it.
// Anything else rejects too, never as "free": BAD_STATE for what is at the
// path, LOCK_UNAVAILABLE for the rest.
async function takeLock(env, command) {
  const file = lockPath(env);
  let opened;
  try {
    opened = await openLockFile(command, file);
  } catch (error) {
    if (process.platform === 'darwin' && (error.code === 'EAGAIN' || error.code === 'EWOULDBLOCK')) throw held(command, file);
    throw openFailure(command, file, error);
  }
  try {
    const info = await fstat(opened.fd);
    const odd = kindOf(info);
    if (odd !== undefined) throw badState(command, file, odd);
    if (process.platform !== 'darwin') await flockLock(command, file, opened.fd, info);
    return { file, fd: opened.fd, dev: info.dev, ino: info.ino, made: opened.made };
  } catch (error) {
    await close(opened.fd).catch(() => {});
    throw error;
  }
}

// Whether the path still names the locked file. The file gets its times
// refreshed, so that no clean-up of /tmp takes it for old: the system lets
// the file's owner do so, and root; another user's file keeps its times.
async function lockStillThere(lock) {
  const now = await fs.promises.lstat(lock.file).catch(() => undefined);
  const there = now !== undefined && now.ino === lock.ino && now.dev === lock.dev;
  if (there) {
    const seconds = Date.now() / 1000;
    await futimes(lock.fd, seconds, seconds).catch(() => {});
  }
  return there;
}

// Lets go of a lock taken by takeLock: its descriptor is closed once, however
// often this is called, and never again afterwards (the number may be
// another file's by then).
async function releaseLock(lock) {
  const { fd } = lock;
  if (fd === undefined) return;
  lock.fd = undefined;
  await close(fd).catch(() => {});
}

module.exports = { lockPath, takeLock, releaseLock, lockStillThere };
