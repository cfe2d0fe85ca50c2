import { test } from 'node:test';
import assert from 'node:assert/strict';

import { versionGreater } from '../../ui/version-utils.js';

test('versionGreater compares the first three dotted parts numerically', () => {
  const cases = [
    ['1.1.13', '1.1.9', true],
    ['1.1.9', '1.1.13', false],
    ['1.2', '1.2.0', false],
    ['1.2.0', '1.2', false],
    ['1.2.1', '1.2', true],
    ['2.0.0', '1.99.99', true],
    ['1.1.13.5', '1.1.13', false],
    ['1.1.13', '1.1.13.9', false],
    ['1.x.0', '1.0.0', false],
    ['1.0.1', '1.x.0', true],
    [null, '0.0.0', false],
    ['0.0.1', null, true],
    [undefined, '', false],
    [2, '1.9', true],
  ];
  for (const [a, b, want] of cases) {
    assert.equal(versionGreater(a, b), want, `versionGreater(${a}, ${b})`);
  }
});
