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

test('the controller count follows the known status texts and keeps its value on any other', () => {
  const steps = [
    ['未开始', 0],
    ['等待控制端', 0],
    ['已连接', 1],
    ['建立 P2P 中', 1],
    ['  已连接  ', 1],
    ['信令重连中', 1],
    ['控制端已断开', 0],
    ['已连接', 1],
    ['连接断开', 0],
    ['已连接', 1],
    ['已暂停', 0],
    ['', 0],
  ];
  let count = 0;
  for (const [text, want] of steps) {
    count = ShellUtils.countFromStatus(text, count);
    assert.equal(count, want, `after "${text}"`);
  }
  assert.deepEqual({ ...ShellUtils.STATUS_TO_COUNT }, { 已连接: 1, 控制端已断开: 0, 连接断开: 0, 已暂停: 0, 未开始: 0 });
});
