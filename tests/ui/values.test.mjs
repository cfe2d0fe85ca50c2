// The readers every page shares for stored flags, access codes and failure texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { errorText, isAccessCode, readFlag } from '../../ui/values.js';

test('flags: absent or empty give the default, else only true, "true" and "1" are on', () => {
  const cases = [
    [null, true, true],
    [undefined, false, false],
    ['', true, true],
    ['', false, false],
    ['true', false, true],
    ['1', false, true],
    [true, false, true],
    ['false', true, false],
    ['0', true, false],
    [false, true, false],
    ['TRUE', false, false],
    ['yes', true, false],
  ];
  for (const [value, fallback, want] of cases) assert.equal(readFlag(value, fallback), want, `${JSON.stringify(value)}/${fallback}`);
});

test('access codes are exactly nine ASCII digits', () => {
  for (const ok of ['123456789', '000000000', 123456789]) assert.ok(isAccessCode(ok), String(ok));
  for (const bad of ['12345678', '1234567890', '12345678a', ' 123456789', '１２３４５６７８９', '', null, undefined]) {
    assert.ok(!isAccessCode(bad), String(bad));
  }
});

test('errorText: the message of an Error, a rejection text as it is, anything else readable', () => {
  const cyclic = {};
  cyclic.self = cyclic;
  const cases = [
    [new Error('boom'), 'boom'],
    ['命令 x 暂不可用', '命令 x 暂不可用'],
    [{ message: '拒绝' }, '拒绝'],
    [new TypeError(''), 'TypeError'],
    [null, '未知错误'],
    [undefined, '未知错误'],
    [{ code: 3 }, '{"code":3}'],
    [cyclic, '[object Object]'],
    [42, '42'],
  ];
  for (const [e, want] of cases) assert.equal(errorText(e), want, String(want));
});
