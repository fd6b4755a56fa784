'use strict';
// What the npm packaging scripts ask of JSON, answered by code that reads it:
//   node scripts/npm-package.js version PACKAGE_DIR
//       prints the package's version
//   node scripts/npm-package.js tool PACKAGE_DIR VERSION_REPLY
//       checks the tool's `--version` reply against the package: the same
//       version, and a real audio system (not the simulated one)
//   node scripts/npm-package.js packed PACK_JSON NAME [FILE...]
//       checks `npm pack --json` output: one tarball of NAME that holds each
//       FILE, bin/loopwire executable among them; prints the tarball's name
//   node scripts/npm-package.js project DIR CLIENT_TARBALL [NAME=TARBALL...]
//       writes DIR/package.json of a new project that depends on the client's
//       tarball and, optionally, on each platform package's, as loopwire's
//       own optionalDependencies name them: npm installs those that fit
//   node scripts/npm-package.js lock
//       puts the platform packages into clients/node/package-lock.json as npm
//       ci needs them while they are not on the registry: each optional, at
//       the client's pinned version, with its os and cpu (`npm install` in
//       clients/node drops them, being unable to fetch them)
// Exits 1 with one line that says what is wrong.
const fs = require('node:fs');
const path = require('node:path');

function fail(message) {
  process.stderr.write(`${message}\n`);
  process.exit(1);
}

function manifestOf(folder) {
  const manifest = JSON.parse(fs.readFileSync(path.join(folder, 'package.json'), 'utf8'));
  if (typeof manifest.version !== 'string' || manifest.version === '') fail(`${folder}/package.json has no version`);
  return manifest;
}

const [command, ...args] = process.argv.slice(2);
if (command === 'version' && args.length === 1) {
  process.stdout.write(`${manifestOf(args[0]).version}\n`);
} else if (command === 'tool' && args.length === 2) {
  const manifest = manifestOf(args[0]);
  let reply;
  try {
    reply = JSON.parse(args[1]);
  } catch {
    fail(`the tool's --version is not JSON: ${args[1]}`);
  }
  if (reply === null || typeof reply !== 'object') fail(`the tool's --version is no object: ${args[1]}`);
  if (reply.version !== manifest.version) fail(`the tool is version ${reply.version}, ${manifest.name} is ${manifest.version}`);
  if (typeof reply.audio !== 'string' || reply.audio === 'simulated') {
    fail(`the tool for ${manifest.name} is built for the audio system ${JSON.stringify(reply.audio)}, not a real one`);
  }
} else if (command === 'packed' && args.length >= 2) {
  const [packJson, name, ...files] = args;
  const packed = JSON.parse(packJson);
  if (!Array.isArray(packed) || packed.length !== 1) fail('npm pack made no single tarball');
  const [tarball] = packed;
  if (tarball.name !== name) fail(`npm pack packed ${tarball.name}, not ${name}`);
  const held = new Map(tarball.files.map((file) => [file.path, file]));
  for (const file of files) {
    if (!held.has(file)) fail(`${tarball.filename} lacks ${file}: it holds ${[...held.keys()].join(', ')}`);
  }
  const tool = held.get('bin/loopwire');
  if (tool !== undefined && (tool.mode & 0o111) !== 0o111) fail(`${tarball.filename}: bin/loopwire is not executable`);
  process.stdout.write(`${tarball.filename}\n`);
} else if (command === 'project' && args.length >= 2) {
  const [folder, client, ...optional] = args;
  const file = (tarball) => `file:${path.resolve(tarball)}`;
  const manifest = { name: 'try-loopwire', version: '1.0.0', private: true, dependencies: { loopwire: file(client) } };
  if (optional.length > 0) {
    manifest.optionalDependencies = Object.fromEntries(optional.map((pair) => {
      const at = pair.lastIndexOf('=');
      if (at <= 0) fail(`not NAME=TARBALL: ${pair}`);
      return [pair.slice(0, at), file(pair.slice(at + 1))];
    }));
  }
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, 'package.json'), `${JSON.stringify(manifest, null, 2)}\n`);
} else if (command === 'lock' && args.length === 0) {
  const root = path.join(__dirname, '..');
  const client = manifestOf(path.join(root, 'clients', 'node'));
  const lockFile = path.join(root, 'clients', 'node', 'package-lock.json');
  const lock = JSON.parse(fs.readFileSync(lockFile, 'utf8'));
  const templates = fs.readdirSync(path.join(root, 'packages')).map((folder) => manifestOf(path.join(root, 'packages', folder)));
  lock.packages[''].optionalDependencies = client.optionalDependencies;
  for (const [name, version] of Object.entries(client.optionalDependencies ?? {})) {
    const template = templates.find((each) => each.name === name);
    if (template === undefined) fail(`the client pins ${name}, which packages/ does not hold`);
    if (template.version !== version) fail(`the client pins ${name}@${version}; packages/ holds ${template.version}`);
    const base = name.split('/').pop();
    lock.packages[`node_modules/${name}`] = {
      version, resolved: `https://registry.npmjs.org/${name}/-/${base}-${version}.tgz`, license: template.license,
      optional: true, os: template.os, ...(template.cpu ? { cpu: template.cpu } : {}),
    };
  }
  // As npm orders them: the root first, then by path.
  const sorted = Object.keys(lock.packages).sort((a, b) => (a === '' ? -1 : b === '' ? 1 : a.localeCompare(b, 'en')));
  lock.packages = Object.fromEntries(sorted.map((key) => [key, lock.packages[key]]));
  fs.writeFileSync(lockFile, `${JSON.stringify(lock, null, 2)}\n`);
} else {
  fail('usage: npm-package.js version PACKAGE_DIR | tool PACKAGE_DIR VERSION_REPLY | packed PACK_JSON NAME [FILE...] | ' +
    'project DIR CLIENT_TARBALL [NAME=TARBALL...] | lock');
}
