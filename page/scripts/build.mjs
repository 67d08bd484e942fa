// Builds the panel page into one folder: index.html, app.js, app.css, the fonts and the mascot.
//
//   node scripts/build.mjs [--out DIR]      (default: dist/ beside this project)
//
// The mascot is drawn as SVG; its two PNG sizes are rasterised here. Nothing is fetched at build or run
// time: fonts come from the installed font packages.

import { Resvg } from "@resvg/resvg-js";
import * as esbuild from "esbuild";
import { mkdir, readFile, rm, writeFile, copyFile, rename } from "node:fs/promises";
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

// The font faces: every Onest subset, and JetBrains Mono 400 in the subsets the page needs.
const MONO_SUBSETS = ["latin", "latin-ext", "cyrillic", "greek", "vietnamese"];

async function fontFaces() {
  const packageDir = (name) => path.dirname(require.resolve(`${name}/package.json`));
  const absolute = (css, dir) => css.replace(/url\(\.\/([^)]+)\)/g, (_, file) => `url(${path.join(dir, file)})`);
  const onestDir = packageDir("@fontsource-variable/onest");
  const onest = absolute(await readFile(path.join(onestDir, "index.css"), "utf8"), onestDir);
  const monoDir = packageDir("@fontsource/jetbrains-mono");
  const mono = absolute(await readFile(path.join(monoDir, "400.css"), "utf8"), monoDir);
  const monoFaces = mono
    .split(/(?=\/\* jetbrains-mono-)/)
    .filter((block) => MONO_SUBSETS.some((subset) => block.startsWith(`/* jetbrains-mono-${subset}-400-normal */`)));
  if (monoFaces.length !== MONO_SUBSETS.length) throw new Error("JetBrains Mono: a subset is missing from the package");
  return `${onest}\n${monoFaces.join("\n")}`;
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
    format: "esm",
    target: ["chrome100", "safari15"],
    jsx: "automatic",
    jsxImportSource: "preact",
    assetNames: "fonts/[name]-[hash]",
    loader: { ".woff2": "file", ".woff": "file" },
    define: { "process.env.NODE_ENV": '"production"' },
    legalComments: "none",
    metafile: true,
    logLevel: "warning",
    plugins: [virtualModules],
  });
  await copyFile(path.join(project, "src", "index.html"), path.join(staging, "index.html"));
  await writeFile(path.join(staging, "vindle-neutral-32.png"), await mascot(112));
  await rm(target, { recursive: true, force: true });
  await rename(staging, target);
  return result.metafile;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  await buildPage();
}
