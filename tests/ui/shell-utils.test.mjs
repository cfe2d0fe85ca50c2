import { test } from 'node:test';
import assert from 'node:assert/strict';

import * as ShellUtils from '../../ui/shell-utils.js';

const MIN = 60_000;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

test('relTime at the edges of minutes, hours and days', () => {
  const now = Date.parse('2026-03-10T12:00:00Z');
  const cases = [
    [now - 59_999, '刚刚'],
    [now - 60_000, '1 分钟前'],
    [now - (59 * MIN + 59_999), '59 分钟前'],
    [now - HOUR, '1 小时前'],
    [now - (23 * HOUR + 59 * MIN), '23 小时前'],
    [now - DAY, '1 天前'],
    [now - 29 * DAY, '29 天前'],
    [now + 5 * MIN, '刚刚'],
    [0, ''],
    [null, ''],
    [undefined, ''],
  ];
  for (const [time, want] of cases) assert.equal(ShellUtils.relTime(time, now), want, `relTime(${time === null || time === undefined ? time : now - time} ms ago)`);
  // From 30 days on: the local date, never a count.
  const thirty = ShellUtils.relTime(now - 30 * DAY, now);
  assert.equal(thirty, new Date(now - 30 * DAY).toLocaleDateString());
  assert.doesNotMatch(thirty, /前$/);
});

test('the controller count is the whole number the host badge carries; anything else keeps the count', () => {
  const steps = [
    [undefined, 0],
    ['1', 1],
    ['', 1],
    ['0', 0],
    [' 2 ', 2],
    ['已连接', 2],
    ['-1', 2],
    ['1.5', 2],
    [null, 2],
    ['0', 0],
  ];
  let count = 0;
  for (const [value, want] of steps) {
    count = ShellUtils.countFromBadge(value, count);
    assert.equal(count, want, `after ${JSON.stringify(value)}`);
  }
});
