// The ES module face of the CommonJS implementation.
import loopwire from './index.js';

export const { check, create, restore, withRoute, recover, capture, LoopwireError, version } = loopwire;
export default loopwire;
