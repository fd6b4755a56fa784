'use strict';
// The package as it is packed and installed: where the client finds the
// tool, what the tarball holds, and that its version is the project's.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { describe, it, before, after } = require('node:test');

const { locateTool, PLATFORM_PACKAGES } = require('../lib/tool');

const PACKAGE = path.join(__dirname, '..');
// The platform package of this machine, and what the client says it looked for.
const HOST_PACKAGE = PLATFORM_PACKAGES[`${process.platform}-${process.arch}`];
const HOST = `${process.platform} ${process.arch}`;
// A PATH with the shell's tools and no loopwire.
const BARE_PATH = '/usr/bin:/bin';

let scratch;
before(() => { scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'loopwire-package-')); });
after(() => fs.rmSync(scratch, { recursive: true, force: true }));

// A pretend tool at `file` that answers every command with a check reply
// whose deviceName says which tool it is.
function pretendTool(file, name) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, `#!/bin/sh\necho '{"installed":false,"deviceUID":"","deviceName":"${name}"}'\n`, { mode: 0o755 });
  return file;
}

// A platform package under `modules` (a node_modules folder): its manifest,
// and its tool unless `tool` is false.
function platformPackage(modules, name, { tool = true } = {}) {
  const folder = path.join(modules, ...name.split('/'));
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'package.json'), JSON.stringify({ name, version: '1.0.0' }));
  if (tool) pretendTool(path.join(folder, 'bin', 'loopwire'), name);
  return folder;
}

// The client as npm installs it, into `modules`.
function installedClient(modules) {
  const folder = path.join(modules, 'loopwire');
  for (const entry of ['index.js', 'index.mjs', 'package.json', 'lib']) {
    fs.cpSync(path.join(PACKAGE, entry), path.join(folder, entry), { recursive: true });
  }
  return folder;
}

// Runs check() of the client at `client` in a node of its own, with exactly
// `env` and the given options; what it resolved with or rejected with.
function checkIn(client, env, options = {}) {
  const script = `require(${JSON.stringify(client)}).check(${JSON.stringify(options)}).then(
    (reply) => console.log(JSON.stringify({ reply })),
    (error) => console.log(JSON.stringify({ code: error.code, message: error.message })))`;
  const run = spawnSync(process.execPath, ['-e', script], { env: { PATH: BARE_PATH, ...env }, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

describe('where the client finds the tool', { skip: HOST_PACKAGE ? false : `no platform package for ${HOST}` }, () => {
  it('takes options.binary, then LOOPWIRE_BINARY, then the platform package, then the PATH', () => {
    assert.ok(!BARE_PATH.split(':').some((folder) => fs.existsSync(path.join(folder, 'loopwire'))), `no loopwire in ${BARE_PATH}`);
    const modules = path.join(scratch, 'order', 'node_modules');
    const client = installedClient(modules);
    const packaged = platformPackage(modules, HOST_PACKAGE);
    const given = pretendTool(path.join(scratch, 'order', 'given'), 'given');
    const fromEnv = pretendTool(path.join(scratch, 'order', 'from-env'), 'from-env');
    const onPath = path.join(scratch, 'order', 'on-path');
    pretendTool(path.join(onPath, 'loopwire'), 'on-path');
    const named = (result) => result.reply?.deviceName ?? result.code;
    assert.equal(named(checkIn(client, { LOOPWIRE_BINARY: fromEnv, PATH: `${onPath}:${BARE_PATH}` }, { binary: given })), 'given');
    assert.equal(named(checkIn(client, { LOOPWIRE_BINARY: fromEnv, PATH: `${onPath}:${BARE_PATH}` })), 'from-env');
    assert.equal(named(checkIn(client, { LOOPWIRE_BINARY: '', PATH: `${onPath}:${BARE_PATH}` })), HOST_PACKAGE);
    fs.rmSync(packaged, { recursive: true });
    assert.equal(named(checkIn(client, { PATH: `${onPath}:${BARE_PATH}` })), 'on-path');
  });

  it('names the platform package to install, and the platform it looked for, when the tool is nowhere', () => {
    const modules = path.join(scratch, 'missing', 'node_modules');
    const client = installedClient(modules);
    const failed = checkIn(client, {});
    assert.equal(failed.code, 'SPAWN_FAILED');
    assert.ok(failed.message.includes(`looked at options.binary, LOOPWIRE_BINARY, ${HOST_PACKAGE}, loopwire on the PATH`),
      failed.message);
    assert.ok(failed.message.includes(`the package ${HOST_PACKAGE}, which holds the tool for ${HOST}, is not installed`),
      failed.message);
    assert.ok(failed.message.includes(`npm install ${HOST_PACKAGE}`), failed.message);
    // capture says the same.
    const script = `require(${JSON.stringify(client)}).capture().then(() => process.exit(3), (error) =>
      console.log(JSON.stringify({ code: error.code, message: error.message })))`;
    const run = spawnSync(process.execPath, ['-e', script], { env: { PATH: BARE_PATH }, encoding: 'utf8' });
    assert.deepEqual(JSON.parse(run.stdout), { code: 'SPAWN_FAILED', message: failed.message.replace(/^loopwire check:/, 'loopwire capture:') });
    // A package that is there without its tool is named as such.
    platformPackage(modules, HOST_PACKAGE, { tool: false });
    const empty = checkIn(client, {});
    assert.equal(empty.code, 'SPAWN_FAILED');
    assert.ok(empty.message.includes(`the package ${HOST_PACKAGE} (for ${HOST}) has no tool at ${
      path.join(modules, HOST_PACKAGE, 'bin', 'loopwire')}: reinstall it`), empty.message);
  });

  // In an app packed with asar, the archive lists every file but holds none
  // of those it unpacked: here app.asar has the platform package's manifest
  // and no tool, and app.asar.unpacked the tool.
  it('runs the tool from app.asar.unpacked for a client inside an Electron app\'s app.asar', () => {
    const resources = path.join(scratch, 'My App.app', 'Contents', 'Resources');
    const archive = path.join(resources, 'app.asar', 'node_modules');
    const client = installedClient(archive);
    platformPackage(archive, HOST_PACKAGE, { tool: false });
    platformPackage(path.join(resources, 'app.asar.unpacked', 'node_modules'), HOST_PACKAGE);
    assert.equal(checkIn(client, {}).reply?.deviceName, HOST_PACKAGE);
    // A tool named by a path inside the archive runs from beside it too.
    const beside = pretendTool(path.join(resources, 'app.asar.unpacked', 'helper'), 'helper');
    assert.equal(checkIn(client, {}, { binary: path.join(resources, 'app.asar', 'helper') }).reply?.deviceName, 'helper');
    assert.equal(checkIn(client, { LOOPWIRE_BINARY: path.join(resources, 'app.asar', 'helper') }).reply?.deviceName, 'helper');
    assert.ok(fs.existsSync(beside));
    // Unpacked without the platform package: the message says what to unpack.
    fs.rmSync(path.join(resources, 'app.asar.unpacked', 'node_modules'), { recursive: true });
    const failed = checkIn(client, {});
    assert.equal(failed.code, 'SPAWN_FAILED');
    assert.match(failed.message, /unpack node_modules\/@loopwire\/\*\* from the app's asar archive/);
  });
});

describe('which platform package is looked for', () => {
  // resolve() as require.resolve answers for a node_modules folder holding
  // the packages of `installed`, each with its tool.
  function resolverOf(modules, installed) {
    for (const name of installed) platformPackage(modules, name);
    const asked = [];
    const resolve = (request) => {
      asked.push(request);
      const name = request.replace(/\/package\.json$/, '');
      if (!installed.includes(name)) throw Object.assign(new Error(`Cannot find module '${request}'`), { code: 'MODULE_NOT_FOUND' });
      return path.join(modules, ...name.split('/'), 'package.json');
    };
    return { resolve, asked };
  }

  it('takes the universal package on either Mac, the Linux one of the architecture, and none elsewhere', async () => {
    const all = ['@loopwire/darwin', '@loopwire/linux-x64', '@loopwire/linux-arm64'];
    const cases = [
      ['darwin', 'arm64', '@loopwire/darwin'],
      ['darwin', 'x64', '@loopwire/darwin'],
      ['linux', 'x64', '@loopwire/linux-x64'],
      ['linux', 'arm64', '@loopwire/linux-arm64'],
      ['linux', 'ia32', undefined],
      ['win32', 'x64', undefined],
    ];
    const modules = path.join(scratch, 'platforms', 'node_modules');
    for (const [platform, arch, expected] of cases) {
      const { resolve, asked } = resolverOf(modules, all);
      const found = await locateTool(undefined, { env: {}, platform, arch, resolve });
      const label = `${platform} ${arch}`;
      if (expected === undefined) {
        assert.deepEqual(asked, [], label);
        assert.equal(found.binary, 'loopwire', label);
        assert.equal(found.missing, `no package of loopwire holds a tool for ${label}: build the tool and name it with ` +
          'options.binary or LOOPWIRE_BINARY');
      } else {
        assert.deepEqual(asked, [`${expected}/package.json`], label);
        assert.equal(found.binary, path.join(modules, ...expected.split('/'), 'bin', 'loopwire'), label);
      }
    }
  });

  it('trusts no answer of the resolver but an absolute path, and rewrites only a folder named app.asar', async () => {
    for (const answer of [undefined, '', 'relative/package.json', 42]) {
      const found = await locateTool(undefined, { env: {}, platform: 'linux', arch: 'x64', resolve: () => answer });
      assert.equal(found.binary, 'loopwire', String(answer));
    }
    const lookalike = path.join(scratch, 'my.app.asar.d', 'node_modules');
    const { resolve } = resolverOf(lookalike, ['@loopwire/linux-x64']);
    const found = await locateTool(undefined, { env: {}, platform: 'linux', arch: 'x64', resolve });
    assert.equal(found.binary, path.join(lookalike, '@loopwire', 'linux-x64', 'bin', 'loopwire'));
    assert.equal((await locateTool('/Apps/x/app.asar/bin/loopwire')).binary, '/Apps/x/app.asar.unpacked/bin/loopwire');
    assert.equal((await locateTool('/Apps/x/app.asar.unpacked/bin/loopwire')).binary, '/Apps/x/app.asar.unpacked/bin/loopwire');
  });
});

describe('the packed package', () => {
  const PLATFORMS = path.join(PACKAGE, '../../packages');

  // What npm pack puts in the tarball of a copy of the package at `folder`,
  // its licence beside it and `extra` files added.
  function packedFiles(folder, extra = []) {
    const copy = fs.mkdtempSync(path.join(scratch, 'packed-'));
    fs.cpSync(folder, copy, { recursive: true, filter: (source) => !source.includes('node_modules') });
    fs.copyFileSync(path.join(PACKAGE, '../../LICENSE'), path.join(copy, 'LICENSE'));
    for (const file of extra) pretendTool(path.join(copy, file), file);
    const packed = spawnSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: copy, encoding: 'utf8' });
    assert.equal(packed.status, 0, packed.stderr);
    return JSON.parse(packed.stdout)[0].files.map((file) => file.path).sort();
  }

  const LIBRARY = ['LICENSE', 'README.md', 'index.d.ts', 'index.js', 'index.mjs', 'lib/capture.js', 'lib/errors.js', 'lib/lock.js', 'lib/owner.js', 'lib/protocol.js',
    'lib/state.js', 'lib/tool.js', 'package.json'];

  it('holds the library and its licence, nothing of its tests, and no tool: the platform packages have it', () => {
    assert.deepEqual(packedFiles(PACKAGE, ['bin/darwin/loopwire', 'bin/loopwire']), LIBRARY);
  });

  it('has a platform package for each platform the client looks for, holding its tool, its licence and a README', () => {
    const client = require('../package.json');
    const expected = {
      '@loopwire/darwin': { folder: 'darwin', os: ['darwin'], cpu: undefined },
      '@loopwire/linux-x64': { folder: 'linux-x64', os: ['linux'], cpu: ['x64'] },
      '@loopwire/linux-arm64': { folder: 'linux-arm64', os: ['linux'], cpu: ['arm64'] },
    };
    assert.deepEqual([...new Set(Object.values(PLATFORM_PACKAGES))].sort(), Object.keys(expected).sort());
    assert.deepEqual(fs.readdirSync(PLATFORMS).sort(), Object.values(expected).map((each) => each.folder).sort());
    for (const [name, { folder, os: systems, cpu }] of Object.entries(expected)) {
      const manifest = JSON.parse(fs.readFileSync(path.join(PLATFORMS, folder, 'package.json'), 'utf8'));
      assert.equal(manifest.name, name);
      assert.deepEqual(manifest.os, systems, name);
      assert.deepEqual(manifest.cpu, cpu, name);
      assert.equal(manifest.license, client.license, name);
      assert.equal(manifest.homepage, client.homepage, name);
      assert.deepEqual(manifest.bugs, client.bugs, name);
      assert.deepEqual(manifest.repository, { ...client.repository, directory: `packages/${folder}` }, name);
      // Nothing runs at install, and nothing else comes with it.
      for (const key of ['scripts', 'dependencies', 'optionalDependencies', 'peerDependencies', 'bin', 'main']) {
        assert.equal(manifest[key], undefined, `${name} has no ${key}`);
      }
      assert.deepEqual(packedFiles(path.join(PLATFORMS, folder), ['bin/loopwire', 'bin/other']),
        ['LICENSE', 'README.md', 'bin/loopwire', 'package.json'], name);
    }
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

  // npm ci takes the lock as it is: a platform package missing from it
  // fails every install of the client's development tools.
  it('has no runtime dependencies: only each platform package, optional, at its own version, locked so', () => {
    const manifest = require('../package.json');
    const lock = require('../package-lock.json');
    assert.equal(manifest.dependencies, undefined);
    const names = [...new Set(Object.values(PLATFORM_PACKAGES))].sort();
    assert.deepEqual(manifest.optionalDependencies, Object.fromEntries(names.map((name) => [name, manifest.version])));
    assert.deepEqual(lock.packages[''].optionalDependencies, manifest.optionalDependencies);
    for (const name of names) {
      const folder = name.replace('@loopwire/', '');
      const template = JSON.parse(fs.readFileSync(path.join(PLATFORMS, folder, 'package.json'), 'utf8'));
      assert.equal(template.version, manifest.version, name);
      const locked = lock.packages[`node_modules/${name}`];
      assert.ok(locked, `the lock has ${name}`);
      assert.equal(locked.version, manifest.version, name);
      assert.equal(locked.optional, true, name);
      assert.deepEqual([locked.os, locked.cpu], [template.os, template.cpu], name);
    }
  });
});
