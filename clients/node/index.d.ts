/** What every call accepts; every option is optional. */
export interface Options {
  /** The tool's path. Default: the environment variable LOOPWIRE_BINARY, else `loopwire` on PATH. */
  binary?: string;
  /** How long the tool may take before it is killed (SIGKILL) and the call rejects with TIMEOUT. Default 10000. */
  timeoutMs?: number;
  /** Variables added to the tool's environment, such as LOOPWIRE_SIM_WORLD. */
  env?: Record<string, string | undefined>;
  /** A file that holds the current route, for recover() after a crash. */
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
  /** The real output device, to be made the default again by restore(). */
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
  | 'BAD_STATE';

export class LoopwireError extends Error {
  name: 'LoopwireError';
  code: LoopwireErrorCode;
  /** The audio system's status, for CREATE_FAILED. */
  status?: number;
  /** The parsed reply, when there was one. */
  reply?: Record<string, unknown>;
  exitCode: number | null;
  signal: NodeJS.Signals | null;
  /** What the tool wrote to standard error. */
  stderr: string;
}

export function check(options?: Options): Promise<CheckResult>;
export function create(options?: Options): Promise<Route>;
export function restore(route: RestoreRoute, options?: Options): Promise<void>;
export function withRoute<T>(fn: (route: Route) => T | Promise<T>, options?: Options): Promise<T>;
export function recover(options: Options & { stateFile: string }): Promise<boolean>;
