// Stand-alone settings window: the settings form with its failures also in the program log;
// "保存" closes the window once every write succeeded, and there is no time-out.

import { invoke } from './bridge.js';
import { showMessage } from './page-message.js';
import * as SettingsForm from './settings-form.js';
import { errorText } from './values.js';

function closeWindow() {
  const win = window.shell && window.shell.window;
  if (!win || typeof win.close !== 'function') {
    window.close();
    return;
  }
  Promise.resolve()
    .then(() => win.close())
    .catch((e) => showMessage(`关闭窗口失败：${errorText(e)}`));
}

SettingsForm.init({
  container: document.getElementById('settings'),
  timeoutMs: null,
  logError: (message) => {
    invoke('log_from_frontend', { level: 'error', module: 'settings', message }).catch(() => {});
  },
  afterSave: closeWindow,
});
const cancel = document.getElementById('cancelBtn');
if (cancel) cancel.addEventListener('click', closeWindow);
