// The typings alone, in a program without Node's (no @types/node).
import loopwire = require('loopwire');

async function main(): Promise<void> {
  const route = await loopwire.create({ stateFile: 'route.json' });
  await loopwire.restore(route, { stateFile: 'route.json' });
  const error = new loopwire.LoopwireError('TIMEOUT', 'no answer', { exitCode: null, signal: 'SIGKILL' });
  const signal: string | null = error.signal;
  // @ts-expect-error a signal is named by its SIG name
  new loopwire.LoopwireError('TIMEOUT', 'x', { signal: 'KILL' });
  void signal;
}
void main;
