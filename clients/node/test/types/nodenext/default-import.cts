// The default import from a CommonJS module under nodenext.
import loopwire from 'loopwire';

export async function run(): Promise<boolean> {
  return (await loopwire.check()).installed;
}
