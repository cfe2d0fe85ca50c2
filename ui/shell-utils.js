// Pure logic of the main window's shell (index.js): the controller count the host role
// publishes, the relative times of the recent list and the device book, the toast's time.

// The count for the value of the host badge's data-controllers (a whole number written by the
// host role), or `previous` while the badge carries none.
function countFromBadge(value, previous) {
  const text = String(value ?? '').trim();
  return /^\d+$/.test(text) ? Number(text) : previous;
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
  countFromBadge,
  relTime,
};
export const TOAST_MS = 1500;
