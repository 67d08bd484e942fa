// The page's modules import one another one way: no module reaches itself through its imports, so none
// depends on the order in which the bundle happens to evaluate them.

import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";

// Run from the page's folder (npm test).
const SOURCE_DIR = path.resolve("src");

// The modules of src/ each module imports for its values ("import type" leaves nothing behind).
function localImports(): Map<string, string[]> {
  const modules = readdirSync(SOURCE_DIR).filter((name) => /\.tsx?$/.test(name) && !name.endsWith(".d.ts"));
  const byBase = new Map(modules.map((name) => [name.replace(/\.tsx?$/, ""), name]));
  const graph = new Map<string, string[]>();
  for (const name of modules) {
    const text = readFileSync(path.join(SOURCE_DIR, name), "utf8");
    const targets: string[] = [];
    for (const match of text.matchAll(/^\s*(?:import|export)\s+(type\s+)?[^;]*?from\s+"\.\/([^"]+)"/gm)) {
      if (match[1]) continue;
      const target = byBase.get((match[2] ?? "").replace(/\.tsx?$/, ""));
      if (target) targets.push(target);
    }
    graph.set(name, targets);
  }
  return graph;
}

// The first circle found, as the chain of modules that closes it; nothing when there is none.
function findCircle(graph: Map<string, string[]>): string[] | null {
  const done = new Set<string>();
  const chain: string[] = [];
  const visit = (name: string): string[] | null => {
    const open = chain.indexOf(name);
    if (open >= 0) return [...chain.slice(open), name];
    if (done.has(name)) return null;
    chain.push(name);
    for (const target of graph.get(name) ?? []) {
      const circle = visit(target);
      if (circle) return circle;
    }
    chain.pop();
    done.add(name);
    return null;
  };
  for (const name of graph.keys()) {
    const circle = visit(name);
    if (circle) return circle;
  }
  return null;
}

test("the circle finder sees a circle and passes over a one-way graph", () => {
  const circle = new Map([
    ["a.ts", ["b.ts"]],
    ["b.ts", ["c.ts"]],
    ["c.ts", ["a.ts"]],
  ]);
  assert.deepEqual(findCircle(circle), ["a.ts", "b.ts", "c.ts", "a.ts"]);
  const oneWay = new Map([
    ["a.ts", ["b.ts", "c.ts"]],
    ["b.ts", ["c.ts"]],
    ["c.ts", []],
  ]);
  assert.equal(findCircle(oneWay), null);
});

test("no module of the page imports itself through others", () => {
  const graph = localImports();
  assert.ok(graph.has("main.tsx") && (graph.get("main.tsx") ?? []).length > 0, "the modules were read");
  assert.equal(findCircle(graph)?.join(" -> ") ?? null, null);
});
