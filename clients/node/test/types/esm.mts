// The declarations as an ES module caller sees them; tsc fails on any line
// that does not hold, and on any @ts-expect-error that is not an error.
import { check, create, restore, withRoute, recover, LoopwireError } from 'loopwire';
import type { CheckResult, Route, LoopwireErrorCode } from 'loopwire';

const found: CheckResult = await check({ timeoutMs: 2000, env: { LOOPWIRE_SIM_WORLD: '/tmp/world.json' } });
const installed: boolean = found.installed;

const route: Route = await create({ binary: '/usr/local/bin/loopwire', stateFile: '/tmp/route.json' });
const id: number = route.deviceID;
await restore(route);
await restore({ originalOutputID: 41 });
await restore({ originalOutputID: 41, deviceID: 100 });
// @ts-expect-error the original output is required
await restore({ deviceID: 100 });

const length: number = await withRoute(async (active) => active.blackholeUID.length);
const recovered: boolean = await recover({ stateFile: '/tmp/route.json' });
// @ts-expect-error recover needs a state file
await recover({});
// @ts-expect-error no such option
await check({ timeout: 5 });

try {
  await create();
} catch (error) {
  if (error instanceof LoopwireError) {
    const code: LoopwireErrorCode = error.code;
    const status: number | undefined = error.status;
    const exitCode: number | null = error.exitCode;
    const stderr: string = error.stderr;
    // @ts-expect-error codes are a closed set
    const other: typeof error.code = 'ENOENT';
    void [code, status, exitCode, stderr, other];
  }
}
void [installed, id, length, recovered];

// capture: a WAV file of so many seconds, and the codes of the PulseAudio build.
import { capture } from 'loopwire';
const recording = await capture({ output: '/tmp/out.wav', duration: 2.5, levels: true, format: 's16le' });
const rate: number = recording.format.sampleRate;
await recording.stop();
// @ts-expect-error seconds are a number
await capture({ duration: '2' });
const linuxCodes: LoopwireErrorCode[] = ['SERVER_FAILED', 'UNSUPPORTED', 'NO_DEFAULT_INPUT'];
const withMic = await capture({ mic: true, channels: 1 });
const layout: ('system' | 'mic')[] | undefined = withMic.format.layout;
const three: 1 | 2 | 3 = withMic.format.channels;
void [rate, linuxCodes, layout, three];
