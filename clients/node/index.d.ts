/** What every call accepts; every option is optional, but recover() needs stateFile. */
export interface Options {
  /**
   * The tool's path. Default: the environment variable LOOPWIRE_BINARY, else the tool of the platform package
   * npm installed with this one (@loopwire/darwin, @loopwire/linux-x64 or @loopwire/linux-arm64), else `loopwire`
   * on PATH. A path inside an Electron app's app.asar is taken from app.asar.unpacked.
   */
  binary?: string;
  /** How long the tool may take before it is killed (SIGKILL) and the call rejects with TIMEOUT. Default 10000, at most 2147483647. */
  timeoutMs?: number;
  /** Variables added to the tool's environment, such as LOOPWIRE_SIM_WORLD. */
  env?: Record<string, string | undefined>;
  /**
   * How long create() goes on retrying CREATE_FAILED with status 'nope' (1852797029), which the audio
   * system answers while an earlier aggregate's destruction has not finished. 0: no retry. Default 2000.
   */
  createRetryMs?: number;
  /**
   * A file of this program's own that holds the current route (or a create in flight) and whose it is,
   * for recover() after a crash. There is one route per machine whatever the state file: create() takes
   * the machine's route lock, and a second create() anywhere rejects with BUSY.
   */
  stateFile?: string;
}

/** The reply of `loopwire check`. */
export interface CheckResult {
  installed: boolean;
  deviceUID: string;
  deviceName: string;
}

/** The reply of `loopwire create`. */
export interface Route {
  /** The aggregate device "Ovra Audio". */
  deviceID: number;
  /**
   * The device restore() makes the default again: the default output before
   * create() (the user's BlackHole or Multi-Output Device included), which is
   * not always the aggregate's first sub-device.
   */
  originalOutputID: number;
  blackholeUID: string;
  /** False when the audio system refused the new default output; the aggregate exists all the same. */
  outputSet: boolean;
}

/** What restore() needs: create's reply, or the two ids. */
export interface RestoreRoute {
  originalOutputID: number;
  deviceID?: number | null;
}

export type LoopwireErrorCode =
  | 'BLACKHOLE_NOT_FOUND'
  | 'NO_DEFAULT_OUTPUT'
  | 'CREATE_FAILED'
  | 'USAGE'
  | 'TIMEOUT'
  | 'SPAWN_FAILED'
  | 'CRASHED'
  | 'BAD_REPLY'
  | 'BAD_STATE'
  | 'BUSY'
  | 'LOCK_UNAVAILABLE'
  | 'LOCK_LOST'
  | 'WORKER_THREAD'
  | 'RESTORE_FAILED'
  | 'CAPTURE_UNAVAILABLE'
  | 'TAP_FAILED'
  | 'AGGREGATE_FAILED'
  | 'START_FAILED'
  | 'SERVER_FAILED'
  | 'NO_AUDIO_SERVER'
  | 'NO_DEFAULT_INPUT'
  | 'UNSUPPORTED';

/** A signal's name, such as 'SIGKILL' (Node's own type, without needing Node's typings). */
export type Signal = `SIG${string}`;

/** What a LoopwireError carries besides its code and message. */
export interface LoopwireErrorDetails {
  status?: number;
  reply?: Record<string, unknown>;
  exitCode?: number | null;
  signal?: Signal | null;
  stderr?: string;
  path?: string;
  pid?: number;
  detail?: string;
  cause?: unknown;
}

export class LoopwireError extends Error {
  constructor(code: LoopwireErrorCode, message: string, details?: LoopwireErrorDetails);
  name: 'LoopwireError';
  code: LoopwireErrorCode;
  /** The audio system's status, for CREATE_FAILED. */
  status?: number;
  /** The parsed reply, when there was one. */
  reply?: Record<string, unknown>;
  exitCode: number | null;
  signal: Signal | null;
  /** What the tool wrote to standard error (its first 64 KiB). */
  stderr: string;
  /** The state file, the route lock or the route's owner record, for BAD_STATE, BUSY, LOCK_UNAVAILABLE and LOCK_LOST. */
  path?: string;
  /** For capture's USAGE: the argument and what is wrong with it, as the tool says. */
  detail?: string;
  /** For BUSY of a state file of an older client's caller: that caller's pid. */
  pid?: number;
  /** For RESTORE_FAILED, and on fn's own error from withRoute(): why the restore on the way out failed. */
  restoreError?: unknown;
  /** With restoreError: the route that is still up, to be restored again. */
  route?: Route;
  /** The error that caused this one, when there was one. */
  cause?: unknown;
}

export function check(options?: Options): Promise<CheckResult>;
export function create(options?: Options): Promise<Route>;
/**
 * Puts the output back. A restore() while another of this process's runs waits for it and settles as it does.
 * Rejects with LOCK_LOST, touching nothing, when the lock's file was replaced and another holds it, unless the
 * route's owner record says the route is this process's own.
 */
export function restore(route: RestoreRoute, options?: Options): Promise<void>;
export function withRoute<T>(fn: (route: Route) => T | Promise<T>, options?: Options): Promise<T>;
export function recover(options: Options & { stateFile: string }): Promise<boolean>;

/** What capture() accepts. */
export interface CaptureOptions {
  /** The tool's path, found as for the other calls when left out. */
  binary?: string;
  /** How long the tool may take to say it has started; after that it is killed and capture() rejects with TIMEOUT. Default 75000: the first run may wait behind the System Audio Recording prompt. */
  timeoutMs?: number;
  /** Variables added to the tool's environment. */
  env?: Record<string, string | undefined>;
  /** Frames a second, 8000 to 192000. Default 48000. */
  rate?: number;
  /** 1 or 2. Default 2. */
  channels?: 1 | 2;
  /** Little-endian 32-bit float or 16-bit integer samples. Default 'f32le'. */
  format?: 'f32le' | 's16le';
  /** Processes whose sound is left out. */
  excludePids?: number[];
  /** Processes left out with every process below them: pass your app's own pid. */
  excludeTrees?: number[];
  /** Only these processes are recorded; not with the exclusions. */
  includePids?: number[];
  /** A 'level' event each second of the stream: { frame, peakDb, rmsDb }, one value a channel. */
  levels?: boolean;
  /** The default input's sound as one more channel after the system's, aligned with it: format.layout names each channel. */
  mic?: boolean;
  /** A WAV file the tool writes in place of the stream, which then carries nothing. */
  output?: string;
  /** Seconds of stream after which the tool stops by itself (above 0, at most 86400, at most three decimals). */
  duration?: number;
}

/** The stream's format, as the tool's start line gives it. */
export interface CaptureFormat {
  sampleRate: number;
  /** With mic, the system's channels and the mic's. */
  channels: 1 | 2 | 3;
  format: 'f32le' | 's16le';
  /** With mic: ['system', 'mic'] or ['system', 'system', 'mic']. */
  layout?: ('system' | 'mic')[];
}

/** One event of the tool's, such as {event: 'started', hostTimeNs} or {event: 'dropped', frames, frame}. */
export interface CaptureEvent {
  event: 'started' | 'format' | 'rebuilt' | 'gap' | 'dropped' | 'silent' | 'level' | 'warning' | 'error' | 'stopped' | 'diagnostic' | string;
  [key: string]: unknown;
}

/** A running capture. */
export interface Capture {
  format: CaptureFormat;
  /** Raw interleaved PCM in `format`, whole frames only (a Node Readable). */
  stream: AsyncIterable<Uint8Array> & { on(event: string, listener: (...args: any[]) => void): unknown };
  /** Emits 'event' with each event; a line of the tool's that is not JSON comes as {event: 'diagnostic', message}. */
  events: { on(event: 'event', listener: (event: CaptureEvent) => void): unknown };
  /**
   * Ends the tool's standard input, then SIGTERM after 1 s, then SIGKILL; the frames it wrote and its exit status,
   * within 3.2 s whatever the consumer does. What the tool wrote after the stream was paused is dropped once the
   * tool has exited (frames counts it); exitCode is null when the tool had not exited 1 s after SIGKILL.
   */
  stop(): Promise<{ frames: number | null; exitCode: number | null }>;
}

/** Streams the system's sound through a process tap (macOS 14.2 and later): resolves once the tool has started. */
export function capture(options?: CaptureOptions): Promise<Capture>;

/** The whole API as one object: `import loopwire from 'loopwire'`, or `require('loopwire')`. */
declare const loopwire: {
  check: typeof check;
  create: typeof create;
  restore: typeof restore;
  withRoute: typeof withRoute;
  /** The client package's version, the same as the tool's it ships with. */
  version: string;
  recover: typeof recover;
  capture: typeof capture;
  LoopwireError: typeof LoopwireError;
};
export default loopwire;
