'use strict';
// The package as it is packed and installed: where the client finds the
// tool, what the tarball holds, and that its version is the project's.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { locateTool } = require('../lib/tool');

const PACKAGE = path.join(__dirname, '..');
const TOOL_IN_PACKAGE = path.join('bin', 'darwin', 'loopwire');

let scratch;
before(() => { scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'loopwire-package-')); });
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// A package folder with a pretend tool in it, at `root` under the scratch folder.
function pretendPackage(root) {
  const folder = path.join(scratch, root);
  fs.mkdirSync(path.join(folder, 'bin', 'darwin'), { recursive: true });
  fs.writeFileSync(path.join(folder, TOOL_IN_PACKAGE), '#!/bin/sh\n', { mode: 0o755 });
  return folder;
}

describe('where the client finds the tool', () => {
  it('takes options.binary, then LOOPWIRE_BINARY, then the packaged tool on macOS, then the PATH', async () => {
    const packageRoot = pretendPackage('order/node_modules/loopwire');
    const packaged = path.join(packageRoot, TOOL_IN_PACKAGE);
    const cases = [
      ['/given', { LOOPWIRE_BINARY: '/from-env' }, 'darwin', '/given'],
      [undefined, { LOOPWIRE_BINARY: '/from-env' }, 'darwin', '/from-env'],
      [undefined, { LOOPWIRE_BINARY: '' }, 'darwin', packaged],
      [undefined, {}, 'linux', 'loopwire'],
    ];
    for (const [binary, env, platform, expected] of cases) {
      const found = await locateTool(binary, { env, platform, packageRoot });
      assert.equal(found.binary, expected, JSON.stringify([binary, env, platform]));
    }
  });

  it('looks in app.asar.unpacked for a package inside an Electron app\'s app.asar', async () => {
    const unpackedRoot = pretendPackage('App.app/Contents/Resources/app.asar.unpacked/node_modules/loopwire');
    const asarRoot = unpackedRoot.replace('app.asar.unpacked', 'app.asar');
    const found = await locateTool(undefined, { env: {}, platform: 'darwin', packageRoot: asarRoot });
    assert.equal(found.binary, path.join(unpackedRoot, TOOL_IN_PACKAGE));
    // A folder merely named like it is left as it is.
    const lookalike = pretendPackage('my.app.asar.d/node_modules/loopwire');
    assert.equal((await locateTool(undefined, { env: {}, platform: 'darwin', packageRoot: lookalike })).binary,
      path.join(lookalike, TOOL_IN_PACKAGE));
  });

  it('says where it looked when the tool is nowhere', async () => {
    const nowhere = path.join(scratch, 'empty/node_modules/loopwire');
    const found = await locateTool(undefined, { env: {}, platform: 'darwin', packageRoot: nowhere });
    assert.equal(found.binary, 'loopwire');
    assert.deepEqual(found.looked, ['options.binary', 'LOOPWIRE_BINARY', path.join(nowhere, TOOL_IN_PACKAGE),
      'loopwire on the PATH']);
    const loopwire = require('loopwire');
    const error = await loopwire.check({ env: { PATH: nowhere } }).then(() => assert.fail('resolved'), (e) => e);
    assert.equal(error.code, 'SPAWN_FAILED');
    assert.match(error.message, /looked at options\.binary, LOOPWIRE_BINARY, .*loopwire on the PATH/);
  });
});

describe('the packed package', () => {
  // npm pack of a copy of the package, with or without a tool in it.
  function packedFiles(withTool) {
    const copy = path.join(scratch, withTool ? 'with-tool' : 'without-tool');
    fs.cpSync(PACKAGE, copy, { recursive: true, filter: (source) => !source.includes('node_modules') });
    fs.rmSync(path.join(copy, 'bin'), { recursive: true, force: true });
    fs.copyFileSync(path.join(PACKAGE, '../../LICENSE'), path.join(copy, 'LICENSE'));
    if (withTool) {
      fs.mkdirSync(path.join(copy, 'bin', 'darwin'), { recursive: true });
      fs.writeFileSync(path.join(copy, TOOL_IN_PACKAGE), 'pretend', { mode: 0o755 });
    }
    const packed = spawnSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: copy, encoding: 'utf8' });
    assert.equal(packed.status, 0, packed.stderr);
    return JSON.parse(packed.stdout)[0].files.map((file) => file.path).sort();
  }

  const LIBRARY = ['LICENSE', 'README.md', 'index.d.ts', 'index.js', 'index.mjs', 'lib/capture.js', 'lib/errors.js', 'lib/lock.js', 'lib/owner.js', 'lib/protocol.js',
    'lib/state.js', 'lib/tool.js', 'package.json'];

  it('holds the library and its licence, nothing of its tests, and the tool when a release put it there', () => {
    assert.deepEqual(packedFiles(false), LIBRARY);
    assert.deepEqual(packedFiles(true), [...LIBRARY, TOOL_IN_PACKAGE].sort());
  });

  it('has the version of the project, as the Homebrew formula does', () => {
    const cmake = fs.readFileSync(path.join(PACKAGE, '../../CMakeLists.txt'), 'utf8');
    const project = /project\(loopwire VERSION ([0-9.]+)/.exec(cmake);
    assert.ok(project, 'CMakeLists.txt names the project\'s version');
    assert.equal(require('../package.json').version, project[1]);
    const formula = fs.readFileSync(path.join(PACKAGE, '../../Formula/loopwire.rb'), 'utf8');
    assert.match(formula, new RegExp(`^  url "[^"]*/v${project[1].replace(/\./g, '\\.')}\\.tar\\.gz"$`, 'm'));
  });

  // npm publish --provenance refuses a package whose repository is not the
  // one that builds it.
  it('names its repository, folder, homepage and issues, as the Homebrew formula names the homepage', () => {
    const manifest = require('../package.json');
    const formula = fs.readFileSync(path.join(PACKAGE, '../../Formula/loopwire.rb'), 'utf8');
    const homepage = /^  homepage "([^"]+)"$/m.exec(formula);
    assert.ok(homepage, 'the formula names a homepage');
    assert.equal(manifest.homepage, homepage[1]);
    assert.deepEqual(manifest.repository, { type: 'git', url: `git+${homepage[1]}.git`, directory: 'clients/node' });
    assert.deepEqual(manifest.bugs, { url: `${homepage[1]}/issues` });
    assert.ok(fs.existsSync(path.join(PACKAGE, '../..', manifest.repository.directory, 'package.json')));
  });

  it('has no runtime dependencies', () => {
    const manifest = require('../package.json');
    assert.equal(manifest.dependencies, undefined);
    assert.equal(manifest.optionalDependencies, undefined);
  });
});
