// Runs the page's tests with node's test runner: the helpers' unit tests, then the browser tests in
// Chromium against the built page and a mocked bridge.
//
//   OMBREL_PAGE_DIST       the built page to test (default: build it into dist/ first)
//   OMBREL_PAGE_ARTIFACTS  where screenshots go (default: a folder under the system's temporary folder)
//   npm test -- <file>...  runs only those test files

import * as esbuild from "esbuild";
import { spawnSync } from "node:child_process";
import { mkdtemp, readdir } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { buildPage } from "./build.mjs";

const project = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

// Types first: esbuild strips them without looking.
const typecheck = spawnSync(process.execPath, [path.join(project, "node_modules/typescript/bin/tsc"), "--noEmit", "-p", project], {
  stdio: "inherit",
});
if (typecheck.status !== 0) process.exit(typecheck.status ?? 1);

let dist = process.env.OMBREL_PAGE_DIST;
if (!dist) {
  dist = path.join(project, "dist");
  await buildPage(dist);
}
const artifacts = process.env.OMBREL_PAGE_ARTIFACTS ?? (await mkdtemp(path.join(os.tmpdir(), "ombrel-page-")));

// The unit tests are TypeScript: bundled into a scratch folder, then run as plain modules.
const unitDir = path.join(project, "test", "unit");
const unitOut = await mkdtemp(path.join(os.tmpdir(), "ombrel-page-unit-"));
const unitSources = (await readdir(unitDir)).filter((name) => name.endsWith(".test.ts"));
await esbuild.build({
  entryPoints: unitSources.map((name) => path.join(unitDir, name)),
  outdir: unitOut,
  outExtension: { ".js": ".mjs" },
  bundle: true,
  platform: "node",
  format: "esm",
  packages: "external",
  logLevel: "warning",
});
const unitFiles = unitSources.map((name) => path.join(unitOut, name.replace(/\.ts$/, ".mjs")));

const browserDir = path.join(project, "test", "browser");
const browserFiles = (await readdir(browserDir))
  .filter((name) => name.endsWith(".test.mjs"))
  .map((name) => path.join(browserDir, name));

const only = process.argv.slice(2);
const pick = (files) => (only.length ? files.filter((file) => only.some((name) => file.includes(name))) : files);

// Each of the browser tests' waits has its own limit (the harness's WAIT_MS). Node's limit holds for a
// whole test file as well as for each test, so it only ends a file that hangs: a loaded machine can take
// minutes over a file that takes seconds alone.
const FILE_LIMIT_MS = 840_000;
const run = spawnSync(
  process.execPath,
  ["--test", "--test-concurrency=3", `--test-timeout=${FILE_LIMIT_MS}`, ...pick(unitFiles), ...pick(browserFiles)],
  {
    stdio: "inherit",
    env: { ...process.env, OMBREL_PAGE_DIST: dist, OMBREL_PAGE_ARTIFACTS: artifacts },
  },
);
if (!process.env.OMBREL_PAGE_ARTIFACTS) console.log(`screenshots: ${artifacts}`);
process.exit(run.status ?? 1);
