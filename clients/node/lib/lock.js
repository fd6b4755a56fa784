'use strict';
// The route lock: one per machine, so that one route at a time exists among
// the client's callers, across apps, state files, processes, threads and
// copies of this module. The system holds it for as long as a descriptor of
// its open file is open, and lets go when the last one closes, however its
// process ends; so "is the owner alive" is answered by trying the lock, never
// by comparing pids, start times or clocks.
//
// On macOS it is taken by open(2) with O_EXLOCK | O_NONBLOCK (a flock lock);
// on Linux, where the tests run, by flock(1) on the same open file, passed as
// the child's descriptor 3: the lock belongs to the open file description,
// so it stays held after flock(1) has ended. Each tool run while the lock is
// held gets the descriptor too, so the lock outlives a caller that dies
// while its tool still runs, until that tool has ended as well.

const { spawn } = require('node:child_process');
const { constants } = require('node:fs');
const fs = require('node:fs/promises');
const path = require('node:path');

const { failure } = require('./errors');

// fs.constants has no O_EXLOCK; on darwin it is 0x20.
const O_EXLOCK = 0x20;
// flock(1)'s exit status when another holds the lock (its -E).
const HELD_STATUS = 75;

// Where the lock is: beside the simulated audio system's world file when the
// environment names one (the world is that machine), else a fixed path in
// /tmp itself (os.tmpdir() is per user on macOS), shared by every app.
function lockPath(env) {
  const world = env.LOOPWIRE_SIM_WORLD;
  if (typeof world === 'string' && world !== '') return `${path.resolve(world)}.route.lock`;
  return '/tmp/loopwire-route.lock';
}

const held = (command, file, pid) => failure(command, 'BUSY',
  `another caller holds the route (the lock ${file}${pid ? `, pid ${pid}` : ''}): one route at a time per machine`,
  { path: file, pid });

// Node's own error of the lock file, named for it, with the failed call's
// error as the cause.
function lockError(file, error) {
  const code = error.code ?? 'EIO';
  return Object.assign(new Error(`loopwire: cannot take the route lock ${file} (${code})`, { cause: error }),
    { code, errno: error.errno, syscall: error.syscall, path: file });
}

// The holder's pid as it wrote it into the lock file: for the message only.
async function holderPid(file) {
  const text = await fs.readFile(file, { encoding: 'utf8', flag: constants.O_RDONLY | constants.O_NOFOLLOW })
    .catch(() => '');
  const pid = Number(text.trim());
  return Number.isInteger(pid) && pid > 0 ? pid : undefined;
}

// flock -n -x on the handle's descriptor, in a child that gets it as fd 3.
function flockChild(handle) {
  return new Promise((resolve, reject) => {
    const child = spawn('flock', ['-n', '-E', String(HELD_STATUS), '-x', '3'],
      { stdio: ['ignore', 'ignore', 'pipe', handle.fd], windowsHide: true });
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stderr: stderr.trim() }));
  });
}

// Opens the lock file and tries the lock once, for `command` (named in
// errors): the open handle when it is
// taken, which holds the lock until it is closed; a BUSY LoopwireError when
// another descriptor holds it. Anything else rejects too, never as "free".
async function takeLock(env, command) {
  const file = lockPath(env);
  const darwin = process.platform === 'darwin';
  const flags = constants.O_RDONLY | constants.O_CREAT | constants.O_NOFOLLOW | constants.O_NONBLOCK |
    (darwin ? O_EXLOCK : 0);
  let handle;
  try {
    handle = await fs.open(file, flags, 0o644);
  } catch (error) {
    if (darwin && (error.code === 'EAGAIN' || error.code === 'EWOULDBLOCK')) throw held(command, file, await holderPid(file));
    if (error.code === 'ELOOP') throw failure(command, 'BAD_STATE', `the route lock ${file} is a symbolic link`, { path: file });
    if (error.code === 'EISDIR') throw failure(command, 'BAD_STATE', `the route lock ${file} is a folder`, { path: file });
    throw lockError(file, error);
  }
  try {
    const info = await handle.stat();
    if (!info.isFile()) throw failure(command, 'BAD_STATE', `the route lock ${file} is not a regular file`, { path: file });
    if (!darwin) {
      const { status, stderr } = await flockChild(handle).catch((error) => { throw lockError(file, error); });
      if (status === HELD_STATUS) throw held(command, file, await holderPid(file));
      if (status !== 0) {
        throw lockError(file, Object.assign(new Error(`flock(1) ended with ${status}: ${stderr}`), { code: 'EIO' }));
      }
    }
  } catch (error) {
    await handle.close().catch(() => {});
    throw error;
  }
  // The holder's pid, for others' messages; a lock file that takes no
  // writes (another user's, a full disk) is held all the same.
  await fs.writeFile(file, `${process.pid}\n`, { flag: constants.O_WRONLY | constants.O_TRUNC | constants.O_NOFOLLOW })
    .catch(() => {});
  return { file, handle };
}

// Lets go of a lock taken by takeLock.
async function releaseLock(lock) {
  await lock.handle.close().catch(() => {});
}

module.exports = { lockPath, takeLock, releaseLock };
