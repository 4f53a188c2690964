// The page's script modules: imports run one way (no cycles, dynamic imports
// included) and no module grows past a size one can read in one go.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { REPO } from './lib/harness.mjs';

const ASSETS = path.join(REPO, 'ui', 'assets');
const MAX_LINES = 400;

// Static imports and re-exports (`import … from '…'`, `import '…'`, `export … from '…'`)
// and dynamic ones (`import('…')`); comments are dropped first.
const IMPORT_PATTERNS = [
  /\bimport\s+(?:[\w*{}\s,$]+\s+from\s+)?['"]([^'"]+)['"]/g,
  /\bexport\s+(?:\*(?:\s+as\s+[\w$]+)?|\{[^}]*\})\s+from\s+['"]([^'"]+)['"]/g,
  /\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)/g,
];

function stripComments(source) {
  return source.replace(/\/\*[\s\S]*?\*\//g, '').replace(/(^|[^:'"`\\])\/\/.*$/gm, '$1');
}

/** Relative module specifiers a source imports, in order of appearance. */
export function importsOf(source) {
  const code = stripComments(source);
  const found = [];
  for (const pattern of IMPORT_PATTERNS) {
    for (const match of code.matchAll(pattern)) found.push({ at: match.index, spec: match[1] });
  }
  return found.sort((a, b) => a.at - b.at).map((f) => f.spec).filter((spec) => spec.startsWith('.'));
}

/** The first import cycle of a graph {module: [modules]}, as a path that ends where it began; null when none. */
export function findCycle(graph) {
  const state = new Map(); // module -> 'open' while on the path, 'done' once fully searched
  const stack = [];
  const visit = (node) => {
    state.set(node, 'open');
    stack.push(node);
    for (const next of graph[node] ?? []) {
      if (state.get(next) === 'open') return [...stack.slice(stack.indexOf(next)), next];
      if (!state.has(next)) {
        const cycle = visit(next);
        if (cycle) return cycle;
      }
    }
    stack.pop();
    state.set(node, 'done');
    return null;
  };
  for (const node of Object.keys(graph).sort()) {
    if (!state.has(node)) {
      const cycle = visit(node);
      if (cycle) return cycle;
    }
  }
  return null;
}

function scriptFiles(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) return scriptFiles(full);
    return entry.name.endsWith('.js') ? [full] : [];
  });
}

function pageModules() {
  const graph = {};
  const lines = {};
  for (const file of scriptFiles(ASSETS)) {
    const name = path.relative(ASSETS, file);
    const source = fs.readFileSync(file, 'utf8');
    lines[name] = source.split('\n').length - (source.endsWith('\n') ? 1 : 0);
    graph[name] = importsOf(source).map((spec) => path.relative(ASSETS, path.resolve(path.dirname(file), spec)));
  }
  return { graph, lines };
}

test('the import reader and the cycle finder see what they must', () => {
  const sources = [
    [`import { a } from './a.js';\nimport b from "../b.js";\nimport './c.js';`, ['./a.js', '../b.js', './c.js']],
    [`export { x } from './x.js';\nexport * from './y.js';\nconst m = await import('./z.js');`, ['./x.js', './y.js', './z.js']],
    [`import {\n  one,\n  two,\n} from './multi.js';`, ['./multi.js']],
    [`// import { no } from './comment.js';\n/* import('./block.js') */\nimport x from 'bare';`, []],
  ];
  for (const [source, expected] of sources) assert.deepEqual(importsOf(source), expected, source);

  const graphs = [
    [{ a: ['b'], b: ['c'], c: [] }, null],
    [{ a: ['b'], b: ['a'] }, ['a', 'b', 'a']],
    [{ a: ['b', 'c'], b: ['d'], c: ['d'], d: [] }, null],
    [{ top: ['mid'], mid: ['low'], low: ['mid'] }, ['low', 'mid', 'low']],
    [{ self: ['self'] }, ['self', 'self']],
  ];
  for (const [graph, expected] of graphs) assert.deepEqual(findCycle(graph), expected, JSON.stringify(graph));
});

test('the page modules import one way, without cycles', () => {
  const { graph } = pageModules();
  assert.ok(Object.keys(graph).length > 5, 'the page modules were found');
  for (const [module, imports] of Object.entries(graph)) {
    for (const target of imports) assert.ok(target in graph, `${module} imports ${target}, which does not exist`);
  }
  const cycle = findCycle(graph);
  assert.equal(cycle, null, `import cycle: ${cycle?.join(' -> ')}`);
  assert.deepEqual(graph['index-kJmyun7d.js'], ['page/shell.js'], 'the link opener reaches the shell module itself');
});

test(`no page module is longer than ${MAX_LINES} lines`, () => {
  const { lines } = pageModules();
  const long = Object.entries(lines).filter(([, count]) => count > MAX_LINES);
  assert.deepEqual(long, [], `modules over ${MAX_LINES} lines`);
});
