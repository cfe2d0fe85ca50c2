// Stand-alone about window: the about page, drawn with rules between its parts above the close
// button, and the manual update check (never on its own).

import { UPDATE_URL } from './config.js';
import * as UpdateCheck from './update-check.js';

function setup() {
  const close = document.getElementById('closeBtn');
  UpdateCheck.initAbout({ container: document.body, before: close, separated: true, updateUrl: UPDATE_URL });
  if (close) {
    close.addEventListener('click', () => {
      const win = window.shell && window.shell.window;
      if (!win || typeof win.close !== 'function') {
        console.warn('[about] 未检测到 window API，无法关闭窗口');
        return;
      }
      Promise.resolve()
        .then(() => win.close())
        .catch((e) => console.warn('关闭窗口失败', e));
    });
  }
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', setup, { once: true });
else setup();
