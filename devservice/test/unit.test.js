import assert from 'node:assert/strict';
import { test } from 'node:test';
import { parseRange } from '../src/objects.js';
import { compareVersions } from '../src/state.js';

test('compareVersions orders semantic versions', () => {
  assert.equal(compareVersions('0.5.0', '0.4.0'), 1);
  assert.equal(compareVersions('0.4.0', '0.4.0'), 0);
  assert.equal(compareVersions('0.4.10', '0.4.9'), 1);
  assert.equal(compareVersions('1.0.0-beta.2', '1.0.0-beta.10'), -1);
  assert.equal(compareVersions('1.0.0', '1.0.0-rc.1'), 1);
  assert.equal(compareVersions('v1.2', '1.2.0'), 0);
});

test('parseRange: open, closed, suffix, unsatisfiable and ignored ranges', () => {
  assert.deepEqual(parseRange('bytes=10-', 100), { start: 10, end: 99 });
  assert.deepEqual(parseRange('bytes=0-131071', 100), { start: 0, end: 99 });
  assert.deepEqual(parseRange('bytes=-10', 100), { start: 90, end: 99 });
  assert.equal(parseRange('bytes=100-', 100), 'unsatisfiable');
  assert.equal(parseRange('bytes=0-', 0), 'unsatisfiable');
  assert.equal(parseRange('bytes=5-2', 100), null);
  assert.equal(parseRange('items=1-2', 100), null);
  assert.equal(parseRange(undefined, 100), null);
});
