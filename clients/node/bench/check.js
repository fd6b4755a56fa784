'use strict';
// check() against a bare child_process.execFile of the same tool on the demo
// world: interleaved pairs, median of each, and their ratio.
//
// usage: npm run bench [-- PAIRS]   (the tool: LOOPWIRE_BINARY, else ../../build/loopwire)

const { execFile } = require('node:child_process');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const loopwire = require('loopwire');

const binary = process.env.LOOPWIRE_BINARY || path.resolve(__dirname, '../../../build/loopwire');
const pairs = Number(process.argv[2] || 200);
const env = { ...process.env, LOOPWIRE_SIM_WORLD: '' };

const bare = () => new Promise((resolve, reject) => {
  execFile(binary, ['check'], { env }, (error, stdout) => (error ? reject(error) : resolve(stdout)));
});
const client = () => loopwire.check({ binary, env: { LOOPWIRE_SIM_WORLD: '' } });

async function timed(fn) {
  const start = performance.now();
  await fn();
  return performance.now() - start;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

async function main() {
  for (let i = 0; i < 10; ++i) { await bare(); await client(); }  // warm up
  const bareTimes = [];
  const clientTimes = [];
  for (let i = 0; i < pairs; ++i) {
    // Alternate which goes first, so neither always runs on a warmer machine.
    if (i % 2 === 0) {
      bareTimes.push(await timed(bare));
      clientTimes.push(await timed(client));
    } else {
      clientTimes.push(await timed(client));
      bareTimes.push(await timed(bare));
    }
  }
  const b = median(bareTimes);
  const c = median(clientTimes);
  console.log(`${pairs} interleaved pairs of check on the demo world (${binary})`);
  console.log(`execFile: ${b.toFixed(3)} ms median`);
  console.log(`check():  ${c.toFixed(3)} ms median`);
  console.log(`ratio:    ${(c / b).toFixed(3)}`);
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
