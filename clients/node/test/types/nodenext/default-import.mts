// The default import from an ES module under nodenext.
import loopwire from 'loopwire';

const found = await loopwire.check({ timeoutMs: 1000 });
const installed: boolean = found.installed;
const error = new loopwire.LoopwireError('BAD_REPLY', 'not the protocol');
const code: 'BAD_REPLY' | 'TIMEOUT' | string = error.code;
void [installed, code];
