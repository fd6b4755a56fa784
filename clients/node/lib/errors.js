'use strict';
// The client's two kinds of failure: a LoopwireError for what the tool or a
// state file's content says, and Node's own error, named for the state file,
// for what the file system says.

class LoopwireError extends Error {
  constructor(code, message, details = {}) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.name = 'LoopwireError';
    this.code = code;
    if (details.status !== undefined) this.status = details.status;
    if (details.path !== undefined) this.path = details.path;
    if (details.pid !== undefined) this.pid = details.pid;
    if (details.detail !== undefined) this.detail = details.detail;
    this.reply = details.reply;
    this.exitCode = details.exitCode ?? null;
    this.signal = details.signal ?? null;
    this.stderr = details.stderr ?? '';
  }
}

// Every LoopwireError is made here: `what` is the command, or the state file.
const failure = (what, code, why, details) => new LoopwireError(code, `loopwire ${what}: ${why}`, details);

// A file-system error of the state file: its message names the state file
// (never a temporary file beside it), with Node's code, errno, syscall, and
// the failed call's own error as the cause.
function fileError(doing, stateFile, error) {
  const code = error.code ?? 'EIO';
  return Object.assign(new Error(`loopwire: cannot ${doing} the state file ${stateFile} (${code})`, { cause: error }),
    { code, errno: error.errno, syscall: error.syscall, path: stateFile });
}

module.exports = { LoopwireError, failure, fileError };
