'use strict';
// Records what the Mac plays for a few seconds into a WAV file, leaving out
// this app's own sound (its process and every helper below it):
//   node examples/capture-wav.js out.wav [SECONDS]
// macOS 14.2 or later; the app that runs it needs the System Audio Recording
// permission (NSAudioCaptureUsageDescription in its Info.plist), or the
// stream is silence and a 'silent' event says so.
const fs = require('node:fs');
const loopwire = require('loopwire');

async function main() {
  const [file = 'capture.wav', seconds = '5'] = process.argv.slice(2);
  const run = await loopwire.capture({ format: 's16le', excludeTrees: [process.pid] });
  const { sampleRate, channels } = run.format;
  run.events.on('event', (event) => {
    if (event.event === 'silent') console.error('only silence: has this app the System Audio Recording permission?');
  });
  const chunks = [];
  run.stream.on('data', (chunk) => chunks.push(chunk));
  await new Promise((resolve) => setTimeout(resolve, Number(seconds) * 1000));
  await run.stop();
  const data = Buffer.concat(chunks);
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVEfmt ', 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);  // PCM
  header.writeUInt16LE(channels, 22);
  header.writeUInt32LE(sampleRate, 24);
  header.writeUInt32LE(sampleRate * channels * 2, 28);
  header.writeUInt16LE(channels * 2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  fs.writeFileSync(file, Buffer.concat([header, data]));
  console.log(`${file}: ${data.length / (channels * 2)} frames at ${sampleRate} Hz`);
}

main().catch((error) => {
  console.error(`${error.code ?? 'ERROR'}: ${error.message}`);
  process.exitCode = 1;
});
