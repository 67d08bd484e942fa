// Runs the page's tests with node's test runner: the helpers' unit tests, and the browser tests in
// Chromium against the built page and a mocked bridge. The page's types are checked meanwhile.
//
//   OMBREL_PAGE_DIST       the built page to test (default: build it into dist/ first)
//   OMBREL_PAGE_ARTIFACTS  where screenshots go (default: a folder under the system's temporary folder)
//   npm test -- <file>...  runs only those test files

import * as esbuild from "esbuild";
import { chromium } from "playwright-core";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtemp, readdir } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { pipeline } from "node:stream/promises";
import { run } from "node:test";
import { spec, tap } from "node:test/reporters";
import { fileURLToPath } from "node:url";

import { browserOptions } from "../test/browser/browser.mjs";
import { buildPage } from "./build.mjs";

const project = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

// Runs a node program; its exit status, and what it wrote.
async function runProgram(args) {
  const child = spawn(process.execPath, args, { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  for (const stream of [child.stdout, child.stderr]) stream.on("data", (chunk) => (output += chunk));
  const [code] = await once(child, "exit");
  return { status: code ?? 1, output };
}

// The types are checked beside the tests (esbuild strips them without looking); what tsc says is shown
// after the tests' report rather than inside it.
const typecheck = runProgram([path.join(project, "node_modules/typescript/bin/tsc"), "--noEmit", "-p", project]);

let dist = process.env.OMBREL_PAGE_DIST;
if (!dist) {
  dist = path.join(project, "dist");
  await buildPage(dist);
}
const artifactsGiven = Boolean(process.env.OMBREL_PAGE_ARTIFACTS);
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

// The files that take longest, longest first: they start first, so the suite isn't left waiting on one
// of them once the rest are done. The others follow in name order.
const SLOWEST = ["buttons", "a11y", "keyboard", "settings", "focus", "layout", "panel", "shell", "screens"];
const slowness = (name) => {
  const at = SLOWEST.indexOf(name.replace(/\.test\.mjs$/, ""));
  return at < 0 ? SLOWEST.length : at;
};
const browserDir = path.join(project, "test", "browser");
const browserFiles = (await readdir(browserDir))
  .filter((name) => name.endsWith(".test.mjs"))
  .sort((a, b) => slowness(a) - slowness(b) || a.localeCompare(b))
  .map((name) => path.join(browserDir, name));

const only = process.argv.slice(2);
const pick = (files) => (only.length ? files.filter((file) => only.some((name) => file.includes(name))) : files);

// Each of the browser tests' waits has its own limit (the harness's WAIT_MS). Node's limit holds for a
// whole test file as well as for each test, so it only ends a file that hangs: a loaded machine can take
// minutes over a file that takes seconds alone.
const FILE_LIMIT_MS = 840_000;
// Test files run in processes of their own, a file for every two cores (measured on 8: 4 at once beat 3
// and 5, and matched 6 with less CPU), and the longest files run several tabs at once. All of them open
// their tabs in one browser, each tab in a context of its own: a browser of each file's own cost each file
// its start-up and a first renderer, a seventh of the suite's CPU.
const FILES_AT_ONCE = Math.max(1, Math.min(4, Math.floor(os.availableParallelism() / 2)));
const browserFilesRun = pick(browserFiles);
const browser = browserFilesRun.length ? await chromium.launchServer(browserOptions()) : null;
if (browser) process.env.OMBREL_PAGE_BROWSER = browser.wsEndpoint();
process.env.OMBREL_PAGE_DIST = dist;
process.env.OMBREL_PAGE_ARTIFACTS = artifacts;
// Through the runner's interface rather than `node --test`, which runs its files in name order.
const tests = run({ files: [...browserFilesRun, ...pick(unitFiles)], concurrency: FILES_AT_ONCE, timeout: FILE_LIMIT_MS });
let failed = false;
tests.on("test:fail", () => (failed = true));
await pipeline(tests.compose(process.stdout.isTTY ? spec : tap), process.stdout, { end: false });
await browser?.close();
const types = await typecheck;
process.stdout.write(types.output);
if (!artifactsGiven) console.log(`screenshots: ${artifacts}`);
process.exit(types.status || (failed ? 1 : 0));
