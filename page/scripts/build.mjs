// Builds the panel page into one folder: index.html, app.js, app.css, the fonts and the mascot.
//
//   node scripts/build.mjs [--out DIR]      (default: dist/ beside this project)
//
// The mascot is drawn as SVG; its two PNG sizes are rasterised here. Nothing is fetched at build or run
// time: fonts come from the installed font packages.

import { Resvg } from "@resvg/resvg-js";
import * as esbuild from "esbuild";
import { mkdir, readFile, rm, writeFile, rename } from "node:fs/promises";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const project = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(import.meta.url);

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && process.argv[at + 1] ? process.argv[at + 1] : fallback;
}

const out = path.resolve(option("--out", path.join(project, "dist")));

// The mascot at its single size (56 x 55) and double size (112 x 110).
async function mascot(width) {
  const svg = await readFile(path.join(project, "assets", "vindle-neutral.svg"));
  return new Resvg(svg, { fitTo: { mode: "width", value: width }, font: { loadSystemFonts: false } })
    .render()
    .asPng();
}

// The font faces the page uses, WOFF2 only (every engine that runs the page reads it). Onest: the page's
// own texts need latin, and symbols for the checklist's tick; latin-ext covers the accented names of
// companies and people. JetBrains Mono (codes, hosts, a revealed password): latin and latin-ext. Any
// other script falls back to the system's fonts.
const ONEST_SUBSETS = ["latin", "latin-ext", "symbols"];
const MONO_SUBSETS = ["latin", "latin-ext"];
// The page loads every face before its first screen, as its script starts. A preload would fetch each
// twice: the window keeps no memory cache, so the script's load could not use what the preload fetched.
const FONT_FILE = /\.woff2$/;

// The @font-face blocks of a fontsource stylesheet for the given subsets, each with its WOFF2 source only.
function faces(css, name, subsets) {
  const blocks = css.split(/(?=\/\* [a-z0-9-]+ \*\/)/);
  const kept = subsets.map((subset) => {
    const block = blocks.find((text) => text.startsWith(`/* ${name(subset)} */`));
    if (!block) throw new Error(`${name(subset)}: the subset is missing from its package`);
    return block.replace(/,\s*url\([^)]*\.woff\) format\('woff'\)/g, "");
  });
  for (const block of kept) {
    if (/\.woff\)/.test(block) || !/\.woff2\)/.test(block)) throw new Error(`not a WOFF2-only face: ${block}`);
  }
  return kept.join("\n");
}

async function fontFaces() {
  const packageDir = (name) => path.dirname(require.resolve(`${name}/package.json`));
  const absolute = (css, dir) => css.replace(/url\(\.\/([^)]+)\)/g, (_, file) => `url(${path.join(dir, file)})`);
  const onestDir = packageDir("@fontsource-variable/onest");
  const onest = absolute(await readFile(path.join(onestDir, "index.css"), "utf8"), onestDir);
  const monoDir = packageDir("@fontsource/jetbrains-mono");
  const mono = absolute(await readFile(path.join(monoDir, "400.css"), "utf8"), monoDir);
  return [
    faces(onest, (subset) => `onest-${subset}-wght-normal`, ONEST_SUBSETS),
    faces(mono, (subset) => `jetbrains-mono-${subset}-400-normal`, MONO_SUBSETS),
  ].join("\n");
}

// Every face the stylesheet names is among the build's outputs.
function checkFonts(metafile) {
  const fonts = Object.keys(metafile.outputs).filter((output) => FONT_FILE.test(output));
  const expected = ONEST_SUBSETS.length + MONO_SUBSETS.length;
  if (fonts.length !== expected) throw new Error(`expected ${expected} font files, found ${fonts.length}`);
}

const virtualModules = {
  name: "virtual-modules",
  setup(build) {
    build.onResolve({ filter: /^virtual:/ }, (args) => ({ path: args.path, namespace: "virtual" }));
    build.onLoad({ filter: /^virtual:mascot-1x$/, namespace: "virtual" }, async () => ({
      contents: `data:image/png;base64,${(await mascot(56)).toString("base64")}`,
      loader: "text",
    }));
    build.onLoad({ filter: /^virtual:fonts\.css$/, namespace: "virtual" }, async () => ({
      contents: await fontFaces(),
      loader: "css",
      resolveDir: project,
    }));
  },
};

export async function buildPage(target = out) {
  // Built beside the target and swapped in, so a reader never sees half a page.
  const staging = `${target}.staging`;
  await rm(staging, { recursive: true, force: true });
  await mkdir(staging, { recursive: true });
  const result = await esbuild.build({
    entryPoints: { app: path.join(project, "src", "main.tsx") },
    outdir: staging,
    bundle: true,
    minify: true,
    // A classic deferred script: the module loader's machinery, run once for one file, is not worth its
    // start-up time and memory in the window.
    format: "iife",
    target: ["chrome100", "safari15"],
    jsx: "automatic",
    jsxImportSource: "preact",
    assetNames: "fonts/[name]-[hash]",
    loader: { ".woff2": "file" },
    define: { "process.env.NODE_ENV": '"production"' },
    legalComments: "none",
    metafile: true,
    logLevel: "warning",
    plugins: [virtualModules],
  });
  checkFonts(result.metafile);
  await writeFile(path.join(staging, "index.html"), await readFile(path.join(project, "src", "index.html")));
  await writeFile(path.join(staging, "vindle-neutral-32.png"), await mascot(112));
  await rm(target, { recursive: true, force: true });
  await rename(staging, target);
  return result.metafile;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  await buildPage();
}
