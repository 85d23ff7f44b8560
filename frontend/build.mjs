// Bundles the front end into frontend/dist: index.html, one script and one
// stylesheet with content-hashed names, and the static files of public/.
import { build } from 'esbuild';
import { cpSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { apiOriginFrom } from './api-origin.mjs';

const root = dirname(fileURLToPath(import.meta.url));
const dist = join(root, 'dist');

rmSync(dist, { recursive: true, force: true });
mkdirSync(join(dist, 'assets'), { recursive: true });

const result = await build({
  entryPoints: { index: join(root, 'src', 'main.js') },
  bundle: true,
  format: 'esm',
  minify: true,
  target: 'es2022',
  outdir: join(dist, 'assets'),
  entryNames: '[name]-[hash]',
  assetNames: '[name]-[hash]',
  loader: { '.png': 'dataurl', '.svg': 'dataurl' },
  metafile: true,
  legalComments: 'none',
  define: { __TARNWICK_API_ORIGIN__: JSON.stringify(apiOriginFrom(process.env)) },
  logLevel: 'warning',
});

const outputs = Object.keys(result.metafile.outputs).map((p) => basename(p));
const script = outputs.find((name) => name.endsWith('.js'));
const stylesheet = outputs.find((name) => name.endsWith('.css'));
if (!script || !stylesheet) {
  throw new Error(`front-end build must give one script and one stylesheet, got ${outputs.join(', ')}`);
}

const page = readFileSync(join(root, 'index.html'), 'utf8')
  .replace('%SCRIPT%', `/assets/${script}`)
  .replace('%STYLESHEET%', `/assets/${stylesheet}`);
writeFileSync(join(dist, 'index.html'), page);
cpSync(join(root, 'public'), dist, { recursive: true });
