// Pure logic of the main window's shell (index.js): the controller count read from the host's
// status text, the relative times of the recent list and the device book, the toast's time.

// Status texts of the host role that say how many controllers are connected; any other text
// keeps the count as it was.
const STATUS_TO_COUNT = Object.freeze({
  已连接: 1,
  控制端已断开: 0,
  连接断开: 0,
  已暂停: 0,
  未开始: 0,
});

// The new count for the badge text `text`, or `previous` when the text says nothing about it.
function countFromStatus(text, previous) {
  const key = String(text ?? '').trim();
  return Object.prototype.hasOwnProperty.call(STATUS_TO_COUNT, key) ? STATUS_TO_COUNT[key] : previous;
}

// "刚刚", "N 分钟前", "N 小时前", "N 天前" or the local date, for a Unix time in ms.
function relTime(time, now = Date.now()) {
  if (!time) return '';
  const diff = Math.max(0, now - time);
  const minutes = Math.floor(diff / 60000);
  if (minutes < 1) return '刚刚';
  if (minutes < 60) return `${minutes} 分钟前`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours} 小时前`;
  const days = Math.floor(hours / 24);
  if (days < 30) return `${days} 天前`;
  try {
    return new Date(time).toLocaleDateString();
  } catch (_) {
    return '';
  }
}

export {
  STATUS_TO_COUNT,
  countFromStatus,
  relTime,
};
export const TOAST_MS = 1500;
