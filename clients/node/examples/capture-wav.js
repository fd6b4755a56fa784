'use strict';
// Records what the Mac plays for a few seconds into a WAV file, leaving out
// this app's own sound (its process and every helper below it):
//   node examples/capture-wav.js out.wav [SECONDS]
// The tool writes the file itself (output, duration) and stops on its own.
// macOS 14.2 or later; the app that runs it needs the System Audio Recording
// permission (NSAudioCaptureUsageDescription in its Info.plist), or the
// stream is silence and a 'silent' event says so.
const loopwire = require('loopwire');

async function main() {
  const [file = 'capture.wav', seconds = '5'] = process.argv.slice(2);
  const run = await loopwire.capture({ format: 's16le', output: file, duration: Number(seconds), excludeTrees: [process.pid] });
  const stopped = new Promise((resolve) => {
    run.events.on('event', (event) => {
      if (event.event === 'silent') console.error('only silence: has this app the System Audio Recording permission?');
      if (event.event === 'stopped' || event.event === 'error') resolve(event);
    });
  });
  run.stream.resume();  // it carries nothing: the sound goes to the file
  const end = await stopped;
  await run.stop();
  if (end.event === 'error') throw new Error(end.message);
  console.log(`${file}: ${end.frames} frames at ${run.format.sampleRate} Hz`);
}

main().catch((error) => {
  console.error(`${error.code ?? 'ERROR'}: ${error.message}`);
  process.exitCode = 1;
});
