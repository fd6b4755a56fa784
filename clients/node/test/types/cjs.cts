// The declarations as a CommonJS caller sees them.
import loopwire = require('loopwire');

async function main(): Promise<void> {
  const route: loopwire.Route = await loopwire.create();
  await loopwire.restore(route, { timeoutMs: 500 });
  const error = new Error('x');
  if (error instanceof loopwire.LoopwireError) {
    const code: 'TIMEOUT' | loopwire.LoopwireErrorCode = error.code;
    void code;
  }
  // @ts-expect-error check takes options, not a path
  await loopwire.check('/usr/local/bin/loopwire');
}
void main;
