// The page's modules import one way: no module reaches itself through the modules it imports.
// The import and export-from statements of every module under the page's folder are read as
// text (no browser), and each circle found is named with its modules in order.
//
//   node imports_test.mjs WEB_ROOT
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

const [webRoot] = process.argv.slice(2);
if (!webRoot) {
  console.error('usage: node imports_test.mjs WEB_ROOT');
  process.exit(2);
}

// The modules a module's text names in its static imports and re-exports, as paths from `root`.
export function importsOf(text, file, root) {
  const code = text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');
  const named = [...code.matchAll(/(?:^|;|\n)\s*(?:import|export)\s+(?:[^'";]*?\sfrom\s*)?['"]([^'"]+)['"]/g)];
  return named.map((m) => m[1]).filter((spec) => spec.startsWith('.'))
    .map((spec) => path.relative(root, path.resolve(path.dirname(file), spec)));
}

function modulesUnder(root) {
  const found = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.name.endsWith('.js')) found.push(full);
    }
  };
  walk(root);
  return found;
}

// Every circle of the graph {module: [modules it imports]}, each once, as the modules in order
// from the first of it in name order.
export function circles(graph) {
  const found = new Map();
  const state = new Map();  // module → 'open' while on the path, 'done' after
  const trail = [];
  const visit = (m) => {
    state.set(m, 'open');
    trail.push(m);
    for (const next of graph.get(m) ?? []) {
      if (state.get(next) === 'open') {
        const ring = trail.slice(trail.indexOf(next));
        const start = ring.indexOf([...ring].sort()[0]);
        const ordered = [...ring.slice(start), ...ring.slice(0, start)];
        found.set(ordered.join(' → '), ordered);
      } else if (!state.has(next)) visit(next);
    }
    trail.pop();
    state.set(m, 'done');
  };
  for (const m of [...graph.keys()].sort()) if (!state.has(m)) visit(m);
  return [...found.values()];
}

let failed = 0;
function check(name, fn) {
  try {
    fn();
    console.log(`ok - ${name}`);
  } catch (err) {
    failed++;
    console.log(`FAIL - ${name}\n${err.stack ?? err}`);
  }
}

check('the circle finder finds a circle of two, of three and one through a re-export, and none in a tree', () => {
  const root = '/web';
  const graphOf = (modules) => new Map(Object.entries(modules).map(([file, text]) => [file, importsOf(text, path.join(root, file), root)]));
  const found = circles(graphOf({
    'i18n.js': "import { a } from './i18n_flows.js';\n",
    'i18n_flows.js': "import { toArabicDigits } from './i18n.js';\n",
    'views/a.js': "import { b } from './b.js';\nimport { x } from '../i18n.js';",
    'views/b.js': "export { c } from './c.js';",
    'views/c.js': "import {\n  a,\n} from './a.js';\n// import { d } from './d.js';\n",
    'views/d.js': "import { a } from './a.js';\nconst s = 'import { d } from \"./d.js\"';",
  })).map((c) => c.join(' → '));
  assert.deepEqual(found.sort(), ['i18n.js → i18n_flows.js', 'views/a.js → views/b.js → views/c.js']);
  assert.deepEqual(circles(graphOf({ 'a.js': "import './b.js';", 'b.js': "import { c } from './c.js';", 'c.js': '' })), []);
});

check('no module of the page imports itself through others', () => {
  const graph = new Map();
  for (const file of modulesUnder(webRoot)) {
    graph.set(path.relative(webRoot, file), importsOf(fs.readFileSync(file, 'utf8'), file, webRoot));
  }
  assert.ok(graph.size > 20, `only ${graph.size} modules found under ${webRoot}`);
  for (const [m, deps] of graph) for (const d of deps) assert.ok(graph.has(d), `${m} imports ${d}, which is not there`);
  const found = circles(graph).map((c) => `${c.join(' → ')} → ${c[0]}`);
  assert.deepEqual(found, [], `import circles:\n  ${found.join('\n  ')}`);
});

if (failed) {
  console.log(`${failed} failed`);
  process.exit(1);
}
