'use strict';
// Draws a level meter in the terminal from capture's level events, one bar a
// channel, each second, until Ctrl-C:
//   node examples/meter.js
// The stream itself is read and thrown away: the tool measures the levels.
const loopwire = require('loopwire');

const WIDTH = 40;

// A bar from -60 dB (empty) to 0 dB (full), and the level in figures.
function bar(db) {
  const filled = Math.max(0, Math.min(WIDTH, Math.round(((db + 60) / 60) * WIDTH)));
  return `${'#'.repeat(filled)}${'.'.repeat(WIDTH - filled)} ${db.toFixed(1).padStart(6)} dB`;
}

async function main() {
  const run = await loopwire.capture({ levels: true, excludeTrees: [process.pid] });
  run.stream.resume();
  run.events.on('event', (event) => {
    if (event.event === 'level') {
      const lines = event.rmsDb.map((db, channel) => `ch${channel + 1} ${bar(db)}  peak ${event.peakDb[channel].toFixed(1)}`);
      process.stdout.write(`${lines.join('\n')}\n\n`);
    } else if (event.event === 'silent') {
      console.error('only silence: has this app the System Audio Recording permission?');
    }
  });
  process.once('SIGINT', () => run.stop().then(({ frames }) => console.log(`${frames} frames`)));
}

main().catch((error) => {
  console.error(error.code ?? '', error.message);
  process.exitCode = 1;
});
