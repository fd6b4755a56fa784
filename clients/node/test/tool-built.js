'use strict';
// Run before the suite (npm's pretest): without the built tool every test
// would fail alike, so one line says why, and the suite does not start.
const fs = require('node:fs');
const { TOOL } = require('./support');

if (!fs.existsSync(TOOL)) {
  process.stderr.write(`the client's tests need the tool built at ${TOOL} (build it with the README's quick start, ` +
    'or name it in LOOPWIRE_TEST_TOOL)\n');
  process.exit(1);
}
