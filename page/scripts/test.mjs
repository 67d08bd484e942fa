// Runs the page's tests with node's test runner: the helpers' unit tests, and the browser tests in
// Chromium against the built page and a mocked bridge. The page's types are checked meanwhile.
//
//   OMBREL_PAGE_DIST       the built page to test (default: build it into dist/ first)
//   OMBREL_PAGE_ARTIFACTS  where screenshots go (default: a folder under the system's temporary folder)
//   npm test -- <file>...  runs only those test files

import * as esbuild from "esbuild";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtemp, readdir } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { buildPage } from "./build.mjs";

const project = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

// Runs a program; its exit status, and what it wrote when `quiet` (else that goes straight through).
async function runProgram(args, { quiet = false, env = process.env } = {}) {
  const child = spawn(process.execPath, args, { stdio: quiet ? ["ignore", "pipe", "pipe"] : "inherit", env });
  let output = "";
  if (quiet) for (const stream of [child.stdout, child.stderr]) stream.on("data", (chunk) => (output += chunk));
  const [code] = await once(child, "exit");
  return { status: code ?? 1, output };
}

// The types are checked beside the tests (esbuild strips them without looking); what tsc says is shown
// after the tests' report rather than inside it.
const typecheck = runProgram([path.join(project, "node_modules/typescript/bin/tsc"), "--noEmit", "-p", project], { quiet: true });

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

// The files that take longest, longest first: they start first, so the suite isn't left waiting on one
// of them once the rest are done. The others follow in name order.
const SLOWEST = ["keyboard", "buttons", "a11y", "settings", "layout", "panel", "shell", "screens"];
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
// Test files run in processes of their own, each with its browser, and the longest files run several
// tabs at once: one browser shared by all of them funnels every file's frames and commands through one set
// of processes, which a busy machine starves. A file for every four cores: more at once only costs the
// machine more switching between them (measured: 2 files at once on 8 cores beat 1, 3 and 4).
const FILES_AT_ONCE = Math.max(1, Math.min(4, Math.floor(os.availableParallelism() / 4)));
const tests = await runProgram(
  ["--test", `--test-concurrency=${FILES_AT_ONCE}`, `--test-timeout=${FILE_LIMIT_MS}`, ...pick(browserFiles), ...pick(unitFiles)],
  { env: { ...process.env, OMBREL_PAGE_DIST: dist, OMBREL_PAGE_ARTIFACTS: artifacts } },
);
const types = await typecheck;
process.stdout.write(types.output);
if (!process.env.OMBREL_PAGE_ARTIFACTS) console.log(`screenshots: ${artifacts}`);
process.exit(types.status || tests.status);
