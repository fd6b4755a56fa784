// A default import compiled to CommonJS without esModuleInterop: it reads
// require('loopwire').default, which the package provides.
import loopwire from 'loopwire';
import { LoopwireError } from 'loopwire';

async function main(): Promise<void> {
  const route = await loopwire.create({ createRetryMs: 0 });
  await loopwire.restore(route);
  const made = new loopwire.LoopwireError('TIMEOUT', 'no answer', { exitCode: null, signal: 'SIGKILL' });
  const same: LoopwireError = made;
  // @ts-expect-error codes are a closed set
  new LoopwireError('ENOENT', 'x');
  void same;
}
void main;
