import { fileURLToPath } from 'node:url';
import path from 'node:path';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const webRoot = path.join(repoRoot, 'examples/web');
export const openapiPath = path.join(repoRoot, 'docs/openapi.yaml');
export const artifactsDir = path.join(repoRoot, 'test-artifacts/browser');
// The release build by default; VEDUR_NODE_BIN points the tests at another build (asan, debug).
export const nodeBinary = path.resolve(repoRoot, process.env.VEDUR_NODE_BIN || 'build/release/vedur-idovo');
