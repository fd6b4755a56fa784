// The package as an ES module.
import assert from 'node:assert/strict';
import { it } from 'node:test';
import { createRequire } from 'node:module';

import loopwire, { check, create, restore, withRoute, recover, LoopwireError } from 'loopwire';

it('exports the same functions as require()', () => {
  const required = createRequire(import.meta.url)('loopwire');
  assert.deepEqual([check, create, restore, withRoute, recover, LoopwireError],
    [required.check, required.create, required.restore, required.withRoute, required.recover, required.LoopwireError]);
  assert.equal(loopwire, required);
});
