// The Device page, the Tools page with its sub-pages (backup, restore, the
// backup list), the two flash targets that are not library plays (a local
// firmware file and a backup written back), the cards remembered in this
// browser and the hidden batch download panel of the settings page.
//
// A classic script loaded after app.js: it uses the shell's globals (I18N,
// t, $, api, toast, showError, errText, esc, pick, fmtBytes, countdown,
// render, renderModal, updateModal, poll, S, actions) and the device-job
// views of app.js (restoreMain, backupMain, startPortScan, openInstall).
'use strict';

Object.assign(I18N.zh, {
  dev_title: '设备',
  dev_lead: '用 USB 连接 AI Velmora，可以刷入玩法、备份设备或恢复默认玩法。',
  usb_title: 'USB 连接',
  usb_connected: '已连接',
  usb_unknown: '未识别的设备',
  usb_none: '未连接',
  usb_checking: '正在检测…',
  usb_none_sub: '用能传数据的 USB 线连接 AI Velmora。',
  usb_unknown_sub: '找到了串口设备，但看起来不是 AI Velmora。',
  usb_many: (n) => '连接了 ' + n + ' 台设备，请一次只连接一台。',
  dev_go_vezev: '去选玩法',
  dev_backup: '备份设备',
  dev_restore: '恢复默认玩法',
  dev_local: '刷入本地固件',
  my_devices: '我的设备',
  my_devices_empty: '还没有记录的设备。用 USB 刷入、备份或恢复一次后，设备会出现在这里。',
  dev_last_play: (title) => '上次刷入：' + title,
  dev_seen: (date) => '最近连接：' + date,
  dev_remove: '移除',
  help_title: '连接不上？',
  help_items: [
    '使用能传数据的 USB 线（有些线只能充电），直接插在电脑上，不要经过扩展坞。',
    '正在运行的设备通常马上就能找到。找不到时，按住 BOOT 键再插入数据线，进入下载模式。',
    'Windows 第一次连接时会安装驱动，请稍等片刻再试。Windows 7 需要先安装 USB 串口驱动。',
    'Linux 的 .deb 安装包会设置好串口权限。如果提示没有权限，请拔下设备再重新插入。',
    '如果刷入失败或设备无法启动，可以在“工具”里恢复默认玩法。',
  ],
  help_items_linux: [
    '使用能传数据的 USB 线（有些线只能充电），直接插在电脑上，不要经过扩展坞。',
    '正在运行的设备通常马上就能找到。找不到时，按住 BOOT 键再插入数据线，进入下载模式。',
    'Linux 不需要另装驱动：设备插入后片刻会出现为串口（/dev/ttyACM…）。',
    'Linux 的 .deb 安装包会设置好串口权限（udev 规则）。没有安装时，请运行 sudo usermod -aG dialout $USER，注销后重新登录。如果提示没有权限，请拔下设备再重新插入。',
    '如果刷入失败或设备无法启动，可以在“工具”里恢复默认玩法。',
  ],

  tools_title: '工具',
  tools_lead: '刷入本地固件，备份和恢复设备，安装玩法安装器，以及蓝牙配网。',
  sec_default: '默认玩法 Velmora',
  pill_default: '出厂自带',
  sec_default_info: 'Velmora 是设备出厂时的默认玩法：显示头像和图片，播放开机音乐。',
  t_edit_velmora: '修改 Velmora 资料',
  t_edit_velmora_sub: '通过蓝牙更换头像、图片和开机音乐。',
  t_velmora_back: '找回默认玩法',
  t_velmora_back_sub: '刷过别的玩法后，用 USB 把 Velmora 装回来。',
  sec_usb: 'USB 工具',
  t_local: '刷入本地固件',
  t_local_sub: '选择电脑上的固件文件（ESP32-C3 合并镜像）写入设备。',
  t_backup: '备份设备',
  t_backup_sub: '把设备的整个 Flash 保存到电脑上。',
  t_backups: '我的备份',
  t_backups_sub: '查看备份，写回设备或删除。',
  t_restore: '恢复默认玩法',
  t_restore_sub: '重新安装默认玩法 Velmora，设备的身份信息保持不变。',
  sec_installer: '小程序玩法安装器',
  t_installer: '安装玩法安装器',
  t_installer_sub: '装上安装器后，可以用手机无线安装玩法。',
  t_installer_wifi: '安装器配网',
  t_installer_wifi_sub: '通过蓝牙让安装模式的设备连上 Wi-Fi。',
  sec_blufi: '蓝牙配网',
  t_blufi: '蓝牙配网',
  t_blufi_sub: '给可配网的设备设置 Wi-Fi。',
  needs_ble: '需要蓝牙',
  installer_missing: '玩法库里没有玩法安装器，请先更新玩法库。',
  installer_warn:
    '安装后设备会进入安装模式，原有的玩法和保存的 Wi-Fi 会被清除。之后可以用手机无线安装玩法，或在这里恢复默认玩法。',

  backups_title: '我的备份',
  backups_lead: '备份保存在备份文件夹里。备份只能写回它原来的那台设备（按 MAC 地址核对）。',
  backups_new: '新建备份',
  backups_empty: '还没有备份。',
  backups_loading: '正在读取备份文件夹…',
  backups_more: (n) => '再显示 ' + n + ' 个',
  backups_kind_backup: '整机备份',
  backups_kind_restore: '恢复前备份',
  b_write: '写回设备',
  b_show: '在文件夹中显示',
  b_delete: '删除',
  b_delete_q: '删除这个备份文件吗？同一次的报告和身份区副本会保留。',
  b_deleted: '已删除备份',
  backup_dir_changed: '备份文件夹已更改',

  flash_agree: '我知道刷入会替换设备上现在的玩法。',
  flash_agree_backup: '我知道写回会让设备回到备份时的样子，之后的改动会丢失。',
  local_title: '刷入本地固件',
  backup_write_title: '写回备份',
  file_choose: '选择固件文件',
  file_path_ph: '固件文件的完整路径，例如 /Users/me/firmware.bin',
  file_path_ph_linux: '固件文件的完整路径，例如 /home/me/firmware.bin',
  file_path_ph_win: '固件文件的完整路径，例如 C:\\Users\\me\\firmware.bin',
  file_hint: '必须是 ESP32-C3 的合并镜像，从 0x0 写入，最大 8 MB。',
  file_change: '换一个文件',
  file_none: '还没有选择文件',
  backup_mac: (mac) => '设备 ' + mac + ' 的备份',
  flash_done_generic: '固件已写入设备。',

  batch_title: '批量下载固件',
  batch_lead: (n) =>
    '下载玩法社区首屏 ' + n + ' 个玩法的固件，方便离线刷入，例如在展会上。固件服务器会限制下载频率；被限制时会等待，然后继续。',
  batch_start: '开始下载',
  batch_stop: '停止',
  batch_running: (done, total) => '正在下载 ' + done + ' / ' + total,
  batch_done: (done, total, failed) => '已完成 ' + done + ' / ' + total + (failed ? '，失败 ' + failed : ''),
  batch_wait: (s) => '固件服务器限流中，' + s + ' 后继续',
  batch_none: '玩法社区首屏没有可以下载固件的玩法。',
});

Object.assign(I18N.en, {
  dev_title: 'Device',
  dev_lead: 'Connect AI Velmora by USB to install apps, back it up or restore the default app.',
  usb_title: 'USB connection',
  usb_connected: 'Connected',
  usb_unknown: 'Unknown device',
  usb_none: 'Not connected',
  usb_checking: 'Checking…',
  usb_none_sub: 'Connect AI Velmora with a USB cable that carries data.',
  usb_unknown_sub: 'A serial port was found, but it doesn\'t look like an AI Velmora.',
  usb_many: (n) => n + ' devices are connected. Connect one at a time.',
  dev_go_vezev: 'Browse apps',
  dev_backup: 'Back up',
  dev_restore: 'Restore default app',
  dev_local: 'Install a local file',
  my_devices: 'My devices',
  my_devices_empty: 'No devices yet. A device shows up here once it has been installed, backed up or restored over USB.',
  dev_last_play: (title) => 'Last app: ' + title,
  dev_seen: (date) => 'Last seen ' + date,
  dev_remove: 'Remove',
  help_title: 'Can’t connect?',
  help_items: [
    'Use a USB cable that carries data (some only charge), plugged straight into the computer rather than a hub.',
    'A running device is usually found right away. If it isn\'t, hold BOOT while you plug in the cable to enter download mode.',
    'Windows installs a driver the first time; wait a moment and try again. Windows 7 needs the USB serial driver first.',
    'The Linux .deb sets up port access. If the app says it has no permission, unplug the device and plug it back in.',
    'If installing fails or the device won\'t start, restore the default play from Tools.',
  ],
  help_items_linux: [
    'Use a USB cable that carries data (some only charge), plugged straight into the computer rather than a hub.',
    'A running device is usually found right away. If it isn\'t, hold BOOT while you plug in the cable to enter download mode.',
    'Linux needs no driver: a moment after it is plugged in, the device shows up as a serial port (/dev/ttyACM…).',
    'The Linux .deb sets up port access (a udev rule). Without it, run sudo usermod -aG dialout $USER, then log out and back in. If the app says it has no permission, unplug the device and plug it back in.',
    'If installing fails or the device won\'t start, restore the default play from Tools.',
  ],

  tools_title: 'Tools',
  tools_lead: 'Install local firmware, back up and restore the device, install Play Installer and set up Wi-Fi over Bluetooth.',
  sec_default: 'Default app Velmora',
  pill_default: 'Built in',
  sec_default_info: 'Velmora is the app the device ships with: it shows an avatar and a picture and plays boot music.',
  t_edit_velmora: 'Edit the Velmora profile',
  t_edit_velmora_sub: 'Change the avatar, picture and boot music over Bluetooth.',
  t_velmora_back: 'Get the default app back',
  t_velmora_back_sub: 'After installing other apps, put Velmora back over USB.',
  sec_usb: 'USB tools',
  t_local: 'Install a local firmware file',
  t_local_sub: 'Write a firmware file from this computer (an ESP32-C3 merged image) to the device.',
  t_backup: 'Back up the device',
  t_backup_sub: 'Save the device’s whole flash to this computer.',
  t_backups: 'My backups',
  t_backups_sub: 'See your backups, write one back or delete it.',
  t_restore: 'Restore the default app',
  t_restore_sub: 'Reinstall the default play Velmora. The device\'s identity stays as it is.',
  sec_installer: 'Play Installer',
  t_installer: 'Install Play Installer',
  t_installer_sub: 'With the installer on the device, apps can be installed wirelessly from your phone.',
  t_installer_wifi: 'Installer Wi-Fi setup',
  t_installer_wifi_sub: 'Connect a device in install mode to Wi-Fi over Bluetooth.',
  sec_blufi: 'Bluetooth Wi-Fi setup',
  t_blufi: 'Set up Wi-Fi over Bluetooth',
  t_blufi_sub: 'Give a device in Wi-Fi setup mode its network.',
  needs_ble: 'Needs Bluetooth',
  installer_missing: 'Play Installer is not in the library. Update the library first.',
  installer_warn:
    'After installing, the device goes into install mode and its existing plays and saved Wi-Fi are cleared. You can then install plays wirelessly from your phone, or restore the default play here.',

  backups_title: 'My backups',
  backups_lead:
    'Backups are kept in the backup folder. A backup can only be written back to the device it came from (checked by MAC address).',
  backups_new: 'New backup',
  backups_empty: 'No backups yet.',
  backups_loading: 'Reading the backup folder…',
  backups_more: (n) => 'Show ' + n + ' more',
  backups_kind_backup: 'Full backup',
  backups_kind_restore: 'Before restore',
  b_write: 'Write back',
  b_show: 'Show in folder',
  b_delete: 'Delete',
  b_delete_q: 'Delete this backup file? The report and identity copies from the same session are kept.',
  b_deleted: 'Backup deleted',
  backup_dir_changed: 'Backup folder changed',

  flash_agree: 'I understand this replaces the app on the device.',
  flash_agree_backup: 'I understand the device goes back to how it was when backed up; later changes are lost.',
  local_title: 'Install a local firmware file',
  backup_write_title: 'Write a backup back',
  file_choose: 'Choose a firmware file',
  file_path_ph: 'Full path of the firmware file, e.g. /Users/me/firmware.bin',
  file_path_ph_linux: 'Full path of the firmware file, e.g. /home/me/firmware.bin',
  file_path_ph_win: 'Full path of the firmware file, e.g. C:\\Users\\me\\firmware.bin',
  file_hint: 'It must be a merged ESP32-C3 image, written from 0x0, at most 8 MB.',
  file_change: 'Choose another',
  file_none: 'No file chosen',
  backup_mac: (mac) => 'Backup of ' + mac,
  flash_done_generic: 'The firmware is on the device.',

  batch_title: 'Download firmware in bulk',
  batch_lead: (n) =>
    'Download the firmware of the ' +
    n +
    ' plays on the first screen of the community so they can be installed offline, for example at a show. The firmware server limits downloads; when it does, the download waits and then continues.',
  batch_start: 'Start download',
  batch_stop: 'Stop',
  batch_running: (done, total) => 'Downloading ' + done + ' of ' + total,
  batch_done: (done, total, failed) => 'Done: ' + done + ' of ' + total + (failed ? ', ' + failed + ' failed' : ''),
  batch_wait: (s) => 'The firmware server is rate limiting; continuing in ' + s,
  batch_none: 'None of the plays on the community’s first screen has firmware to download.',
});

// ---- state ------------------------------------------------------------------------------

// The USB port list of the Device and Tools pages: ports (null until the
// first answer) and the polling timer.
const USB = { ports: null, timer: null, busy: false };
// The backup list: null when it must be loaded.
const BK = { list: null, loading: false, error: '', shown: 100 };
const BATCH_SIZE = 16;
const DEVICES_KEY = 'vezev-devices';
const DEVICES_MAX = 20;
const BACKUPS_PAGE = 100;

// ---- small helpers ------------------------------------------------------------------------

// "a1b2c3d4e5f6" or "a1:b2:…" as "A1:B2:C3:D4:E5:F6"; anything else in upper case.
function macText(mac) {
  const s = String(mac || '');
  const hex = s.replace(/[:-]/g, '');
  if (/^[0-9a-fA-F]{12}$/.test(hex)) return hex.toUpperCase().match(/../g).join(':');
  return s.toUpperCase();
}

const compactMac = (mac) =>
  String(mac || '')
    .replace(/[:-]/g, '')
    .toLowerCase();

// The last element of a path written with "/" or "\" separators.
function baseName(path) {
  return (
    String(path || '')
      .split(/[\\/]/)
      .filter(Boolean)
      .pop() || ''
  );
}

function fmtStamp(text) {
  if (isZeroTime(text)) return '—';
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '—';
  return d.toLocaleString(lang === 'en' ? 'en-US' : 'zh-CN', {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hour12: false,
  });
}

// ---- USB status -----------------------------------------------------------------------------

// Polls the port list every 3 s while a page that shows it is open.
function watchUsb(on) {
  if (on && !USB.timer) {
    pollUsb();
    USB.timer = setInterval(pollUsb, 3000);
  } else if (!on && USB.timer) {
    clearInterval(USB.timer);
    USB.timer = null;
  }
}

async function pollUsb() {
  if (USB.busy) return;
  USB.busy = true;
  let list;
  try {
    list = await api('ports');
  } catch (e) {
    list = [];
  }
  USB.busy = false;
  USB.ports = (Array.isArray(list) ? list : []).filter((p) => p && typeof p === 'object');
  updateUsbCards();
}

// The state of the USB card for a port list (null: not yet known).
function usbState(ports) {
  if (!Array.isArray(ports)) return { tone: 'grey', key: 'usb_checking', line: '' };
  const rec = ports.filter((p) => p.recommended);
  if (rec.length > 1) return { tone: 'amber', key: 'usb_connected', line: t('usb_many', rec.length) };
  if (rec.length === 1) return { tone: 'green', key: 'usb_connected', line: (rec[0].label || '') + ' · ' + rec[0].path };
  if (ports.length) return { tone: 'amber', key: 'usb_unknown', line: t('usb_unknown_sub') };
  return { tone: 'grey', key: 'usb_none', line: t('usb_none_sub') };
}

function usbCardInner() {
  const st = usbState(USB.ports);
  const job = deviceJob();
  let html =
    '<div class="usb-head"><span class="usb-icon">' +
    ICON.usb +
    '</span><div class="usb-text"><b>' +
    esc(t('usb_title')) +
    '</b>' +
    (st.line ? '<small>' + esc(st.line) + '</small>' : '') +
    '</div><span class="pill ' +
    st.tone +
    '">' +
    esc(t(st.key)) +
    '</span></div>';
  // The last device job could not open the port: the advice, and the place
  // where a fix action plugs in.
  if (!job.active && job.stage === 'failed' && job.errorCode === 'port_permission') {
    html += '<p class="notice red">' + esc(t('err_port_permission')) + '</p>' + permissionHook(job.errorCode);
  }
  return html;
}

function usbCard() {
  return '<div class="usb-card" data-usb-card>' + usbCardInner() + '</div>';
}

function updateUsbCards() {
  if (!HAS_DOM) return;
  document.querySelectorAll('[data-usb-card]').forEach((el) => patch(el, usbCardInner()));
}

// ---- remembered devices ----------------------------------------------------------------------

function loadDevices() {
  try {
    const v = JSON.parse(localStorage.getItem(DEVICES_KEY));
    return Array.isArray(v) ? v.filter((d) => d && typeof d === 'object' && typeof d.mac === 'string' && d.mac) : [];
  } catch (e) {
    return [];
  }
}

function saveDevices(list) {
  try {
    localStorage.setItem(DEVICES_KEY, JSON.stringify(list));
  } catch (e) {
    // storage refused: the list lasts for this page only
  }
}

// Called by the polling loop when a device job has just finished well: the
// card goes to the top of the list, with the play when one was installed.
function rememberDevice(job, now) {
  if (!job || !job.mac) return;
  const list = loadDevices();
  const key = compactMac(job.mac);
  const old = list.find((d) => compactMac(d.mac) === key);
  const play = job.kind === 'flash' && job.slug ? S.bySlug.get(job.slug) : null;
  const entry = {
    mac: job.mac,
    flash: job.flash || (old && old.flash) || '',
    last: play ? { zh: play.title.zh, en: play.title.en } : (old && old.last) || null,
    at: (now || new Date()).toISOString(),
  };
  saveDevices([entry].concat(list.filter((d) => compactMac(d.mac) !== key)).slice(0, DEVICES_MAX));
  if (HAS_DOM) patch($('#my-devices'), myDevices());
}

function myDevices() {
  const s = S.server || {};
  const ble = s.ble && typeof bleSavedRows === 'function' ? bleSavedRows() : '';
  const rows = loadDevices()
    .map((d) => {
      const meta = [];
      if (d.flash) meta.push(String(d.flash));
      if (d.last && pick(d.last)) meta.push(t('dev_last_play', pick(d.last)));
      if (d.at) meta.push(t('dev_seen', fmtTime(d.at)));
      return (
        '<div class="device-row"><span class="usb-icon">' +
        ICON.usb +
        '</span><div class="device-text"><b>AI Velmora · ' +
        esc(macText(d.mac)) +
        '</b><small>' +
        esc(meta.join(' · ')) +
        '</small></div><button class="btn small ghost" data-action="forget-device" data-mac="' +
        esc(d.mac) +
        '">' +
        esc(t('dev_remove')) +
        '</button></div>'
      );
    })
    .join('');
  if (!ble && !rows) return '<p class="muted empty-line">' + esc(t('my_devices_empty')) + '</p>';
  return ble + rows;
}

// ---- the Device page ---------------------------------------------------------------------------

function helpList() {
  const s = S.server || {};
  let items = t(platformKey('help_items'));
  items = Array.isArray(items) ? items.slice() : [];
  const bleHelp = s.ble ? t('ble_help') : null;
  if (Array.isArray(bleHelp)) items = items.concat(bleHelp);
  return items;
}

// The help box stays open across redraws once opened.
let helpOpen = false;

function renderDevice() {
  const ble = typeof blePanel === 'function' ? '<div class="panel pad" id="ble-panel">' + blePanel() + '</div>' : '';
  return (
    '<section class="page-narrow device-page"><h1 class="page-title">' +
    esc(t('dev_title')) +
    '</h1><p class="lead muted">' +
    esc(t('dev_lead')) +
    '</p><div class="panel pad">' +
    usbCard() +
    '<div class="btn-grid"><a class="btn primary" href="' +
    esc(libraryHash()) +
    '">' +
    esc(t('dev_go_vezev')) +
    '</a><a class="btn" href="#/tools/backup">' +
    esc(t('dev_backup')) +
    '</a><a class="btn" href="#/tools/restore">' +
    esc(t('dev_restore')) +
    '</a><button class="btn" data-action="tool-local">' +
    esc(t('dev_local')) +
    '</button></div></div>' +
    ble +
    '<div class="panel pad"><h2>' +
    esc(t('my_devices')) +
    '</h2><div id="my-devices">' +
    myDevices() +
    '</div></div><details class="panel pad help"' +
    (helpOpen ? ' open' : '') +
    '><summary>' +
    esc(t('help_title')) +
    '</summary><ul>' +
    helpList()
      .map((line) => '<li>' + esc(line) + '</li>')
      .join('') +
    '</ul></details></section>'
  );
}

// ---- the Tools page --------------------------------------------------------------------------------

// One row of a tools list: a link ("#/…") or an action. A row that needs
// Bluetooth while there is none is greyed and does nothing.
function toolRow({ to, title, sub, ble }) {
  const noBle = ble && !(S.server && S.server.ble);
  const inner =
    '<span class="tool-text"><b>' +
    esc(t(title)) +
    '</b><small>' +
    esc(t(sub)) +
    '</small></span>' +
    (noBle ? '<span class="pill">' + esc(t('needs_ble')) + '</span>' : ICON.right);
  if (noBle) return '<div class="tool-row off" aria-disabled="true">' + inner + '</div>';
  if (to.startsWith('#')) return '<a class="tool-row" href="' + esc(to) + '">' + inner + '</a>';
  return '<button class="tool-row" data-action="' + esc(to) + '">' + inner + '</button>';
}

function toolSection(titleKey, rows, pillKey, infoKey) {
  return (
    '<div class="panel tool-section"><div class="tool-section-head"><h2>' +
    esc(t(titleKey)) +
    '</h2>' +
    (pillKey ? '<span class="pill green">' + esc(t(pillKey)) + '</span>' : '') +
    '</div>' +
    (infoKey ? '<p class="tool-info muted">' + esc(t(infoKey)) + '</p>' : '') +
    rows.map(toolRow).join('') +
    '</div>'
  );
}

function renderTools(tool) {
  if (tool === 'backups') return renderBackups();
  if (tool === 'backup' || tool === 'restore') return renderToolJob(tool);
  if (tool === 'blufi') {
    if (typeof renderBlufi === 'function') return renderBlufi();
    return (
      '<section class="page-narrow"><a class="back" href="#/tools">‹ ' +
      esc(t('nav_tools')) +
      '</a><h1 class="page-title">' +
      esc(t('t_blufi')) +
      '</h1><div class="panel pad"><p class="muted">' +
      esc(t('t_blufi_sub')) +
      '</p><span class="pill">' +
      esc(t('needs_ble')) +
      '</span></div></section>'
    );
  }
  return (
    '<section class="page-narrow tools-page"><h1 class="page-title">' +
    esc(t('tools_title')) +
    '</h1><p class="lead muted">' +
    esc(t('tools_lead')) +
    '</p><div class="panel pad">' +
    usbCard() +
    '</div>' +
    toolSection(
      'sec_default',
      [
        { to: '#/device', title: 't_edit_velmora', sub: 't_edit_velmora_sub', ble: true },
        { to: '#/tools/restore', title: 't_velmora_back', sub: 't_velmora_back_sub' },
      ],
      'pill_default',
      'sec_default_info',
    ) +
    toolSection('sec_usb', [
      { to: 'tool-local', title: 't_local', sub: 't_local_sub' },
      { to: '#/tools/backup', title: 't_backup', sub: 't_backup_sub' },
      { to: '#/tools/backups', title: 't_backups', sub: 't_backups_sub' },
      { to: '#/tools/restore', title: 't_restore', sub: 't_restore_sub' },
    ]) +
    toolSection('sec_installer', [
      { to: 'tool-installer', title: 't_installer', sub: 't_installer_sub' },
      { to: '#/device', title: 't_installer_wifi', sub: 't_installer_wifi_sub', ble: true },
    ]) +
    toolSection('sec_blufi', [{ to: '#/tools/blufi', title: 't_blufi', sub: 't_blufi_sub', ble: true }]) +
    '</section>'
  );
}

// ---- backup and restore pages ---------------------------------------------------------------------

function toolOptionsActions() {
  const busy = deviceJob().active;
  return (
    '<button class="btn" data-action="backup-dir-change"' +
    disabledIf(busy) +
    '>' +
    ICON.folder +
    '<span>' +
    esc(t('change_dir')) +
    '</span></button>' +
    (isNative() ? '<button class="btn ghost" data-action="reveal-backup">' + esc(t(platformKey('reveal'))) + '</button>' : '') +
    '<a class="btn ghost" href="#/tools/backups">' +
    esc(t('t_backups')) +
    ' ›</a>'
  );
}

function renderToolJob(which) {
  const s = S.server || {};
  const r = s.restore || {};
  const restore = which === 'restore';
  const dir = r.backupDir || r.defaultBackupDir || '';
  const folder = isNative()
    ? '<code class="path">' + esc(dir || '—') + '</code>'
    : '<input class="path-input" id="backup-path" type="text" spellcheck="false" autocomplete="off" value="' +
      esc(dir) +
      '" placeholder="' +
      esc(t(platformKey('path_ph'))) +
      '">';
  return (
    '<section class="page-narrow tool-job"><a class="back" href="#/tools">‹ ' +
    esc(t('nav_tools')) +
    '</a><h1 class="page-title">' +
    esc(t(restore ? 't_restore' : 't_backup')) +
    '</h1><p class="lead muted">' +
    esc(t(restore ? 'restore_lead' : 'backup_lead')) +
    '</p><div class="panel pad">' +
    usbCard() +
    '</div><div class="panel pad job-panel" id="' +
    (restore ? 'restore-main' : 'backup-main') +
    '">' +
    (restore ? restoreMain() : backupMain()) +
    '</div><div class="panel pad options"><h2>' +
    esc(t('r_options')) +
    '</h2><label class="field-label" for="backup-path">' +
    esc(t('r_backup_dir')) +
    '</label>' +
    folder +
    (restore
      ? '<dl class="kv"><div><dt>' + esc(t('r_fw')) + '</dt><dd>' + esc(r.firmware || '—') + '</dd></div></dl>' +
        '<label class="check"><input type="checkbox" id="restore-full" data-action="restore-full"' +
        (S.restore.full ? ' checked' : '') +
        disabledIf(deviceJob().active) +
        '><span>' +
        esc(t('r_full')) +
        '</span></label><p class="muted small-note">' +
        esc(t('r_safety')) +
        '</p>'
      : '') +
    '<div class="actions left" id="tool-options-actions">' +
    toolOptionsActions() +
    '</div></div></section>'
  );
}

// ---- the backup list ----------------------------------------------------------------------------------

async function loadBackups() {
  BK.loading = true;
  BK.error = '';
  let list;
  try {
    list = await api('backups');
    if (!Array.isArray(list)) list = [];
  } catch (e) {
    list = [];
    BK.error = errText(e.code, e.message);
  }
  BK.loading = false;
  BK.list = list.filter((b) => b && typeof b === 'object' && typeof b.path === 'string');
  const r = S.route || {};
  if (r.name === 'tools' && r.tool === 'backups') patch($('#backups-list'), backupRows());
}

function backupRow(b) {
  const busy = deviceJob().active;
  const kind = t(b.kind === 'restore' ? 'backups_kind_restore' : 'backups_kind_backup');
  return (
    '<div class="backup-row"><div class="backup-text"><div class="backup-top"><b>' +
    esc(fmtStamp(b.time)) +
    '</b><span class="chip">' +
    esc(kind) +
    '</span></div><small>' +
    esc(macText(b.mac) + ' · ' + fmtBytes(b.size)) +
    '</small><code title="' +
    esc(b.path) +
    '">' +
    esc((b.session || '') + '/' + (b.name || baseName(b.path))) +
    '</code></div><div class="backup-actions"><button class="btn small" data-action="backup-write" data-path="' +
    esc(b.path) +
    '"' +
    disabledIf(busy) +
    '>' +
    esc(t('b_write')) +
    '</button>' +
    (isNative()
      ? '<button class="btn small ghost" data-action="backup-show" data-path="' + esc(b.path) + '">' + esc(t('b_show')) + '</button>'
      : '') +
    '<button class="btn small danger" data-action="backup-delete" data-path="' +
    esc(b.path) +
    '">' +
    esc(t('b_delete')) +
    '</button></div></div>'
  );
}

function backupRows() {
  if (BK.list === null) return '<div class="waiting-line pad"><span class="spinner small"></span>' + esc(t('backups_loading')) + '</div>';
  let html = BK.error ? '<p class="notice red">' + esc(BK.error) + '</p>' : '';
  if (!BK.list.length) return html + (BK.error ? '' : '<p class="muted empty-line">' + esc(t('backups_empty')) + '</p>');
  // A folder can hold thousands of backups: they are drawn a page at a time.
  html += BK.list.slice(0, BK.shown).map(backupRow).join('');
  const left = BK.list.length - BK.shown;
  if (left > 0) {
    html += '<div class="more-line"><button class="btn small ghost" data-action="backups-more">' + esc(t('backups_more', Math.min(left, BACKUPS_PAGE))) + '</button></div>';
  }
  return html;
}

function renderBackups() {
  if (BK.list === null && !BK.loading) {
    BK.shown = BACKUPS_PAGE;
    loadBackups();
  }
  return (
    '<section class="page-narrow backups-page"><a class="back" href="#/tools">‹ ' +
    esc(t('nav_tools')) +
    '</a><div class="page-head"><h1 class="page-title">' +
    esc(t('backups_title')) +
    '</h1><a class="btn primary small" href="#/tools/backup">' +
    esc(t('backups_new')) +
    '</a></div><p class="lead muted">' +
    esc(t('backups_lead')) +
    '</p><div class="panel backups-list" id="backups-list">' +
    backupRows() +
    '</div></section>'
  );
}

// From the polling loop on the Tools pages: what depends on a running job.
function updateTools() {
  if (!HAS_DOM) return;
  patch($('#tool-options-actions'), toolOptionsActions());
  const r = S.route || {};
  if (r.name === 'tools' && r.tool === 'backups') {
    if (BK.list === null && !BK.loading) loadBackups();
    patch($('#backups-list'), backupRows());
  }
  updateUsbCards();
}

// ---- flash targets: a local file and a backup written back ------------------------------------------

// Opens the install dialog for a firmware file (mode "file") or a backup
// (mode "backup"); nothing opens while a device job runs.
// `backup`: the listed backup ({kind, mac}), whose label is drawn in the
// language of the moment.
function openFlashTarget(mode, path, label, backup) {
  if (deviceJob().active) {
    showError({ code: 'busy' });
    return;
  }
  stopPortScan();
  Object.assign(S.flash, {
    mode,
    slug: null,
    path: path || '',
    label: label || '',
    backup: backup || null,
    port: '',
    agree: false,
    fetchError: null,
  });
  S.modal = 'flash';
  forgetFinishedJob();
  api('flash/reset', {})
    .catch(() => {})
    .then(() => poll());
  renderModal();
  startPortScan();
}

// A listed backup: its kind and MAC.
const backupLabel = (b) => t(b.kind === 'restore' ? 'backups_kind_restore' : 'backups_kind_backup') + ' · ' + macText(b.mac);

function flashTargetLabel() {
  const f = S.flash;
  return f.mode === 'backup' && f.backup ? backupLabel(f.backup) : f.label;
}

function flashTargetHead() {
  const f = S.flash;
  if (f.mode === 'backup') {
    return (
      '<h3 class="dialog-sub">' +
      esc(flashTargetLabel()) +
      '</h3><p class="muted small-note"><code title="' +
      esc(f.path) +
      '">' +
      esc(baseName(f.path)) +
      '</code></p><p class="muted">' +
      esc(t('backups_lead')) +
      '</p>'
    );
  }
  let html = '<div class="file-head"><div class="file-text"><b>' + esc(f.label || t('file_none')) + '</b>';
  if (isNative()) {
    html +=
      (f.path ? '<small title="' + esc(f.path) + '">' + esc(f.path) + '</small>' : '') +
      '</div><button class="btn small" data-action="file-pick">' +
      ICON.folder +
      '<span>' +
      esc(t(f.path ? 'file_change' : 'file_choose')) +
      '</span></button></div>';
  } else {
    html +=
      '</div></div><input class="path-input" id="file-path" type="text" spellcheck="false" autocomplete="off" value="' +
      esc(f.path) +
      '" placeholder="' +
      esc(t(platformKey('file_path_ph'))) +
      '">';
  }
  return html + '<p class="muted small-note">' + esc(t('file_hint')) + '</p>';
}

async function chooseFirmwareFile() {
  let r;
  try {
    r = await api('file/choose', {}, { timeout: 0 });
  } catch (e) {
    showError(e);
    return;
  }
  if (r && typeof r.path === 'string' && r.path) {
    S.flash.path = r.path;
    S.flash.label = baseName(r.path);
    updateModal();
  }
}

// The start request of every mode of the install dialog.
async function startFlashTarget() {
  const f = S.flash;
  if (f.mode === 'file' && !isNative() && HAS_DOM) {
    const field = $('#file-path');
    if (field) {
      f.path = field.value.trim();
      f.label = baseName(f.path);
    }
  }
  if (f.mode === 'file') return api('flash/file', { path: f.path, port: f.port });
  if (f.mode === 'backup') {
    try {
      return await api('backups/restore', { path: f.path, port: f.port });
    } catch (e) {
      throw backupError(e);
    }
  }
  return api('flash/start', { slug: f.slug, port: f.port });
}

// The backup routes answer "not_found" for a backup that is no longer
// listed; the device jobs use the same code for a card that never showed.
function backupError(e) {
  if (e && e.code === 'not_found') {
    const err = new Error(t('err_backup_missing'));
    err.code = 'backup_missing';
    return err;
  }
  return e;
}

// The typed path is kept as it is typed, so that any redraw of the dialog
// (a language switch draws it anew) shows it again.
if (HAS_DOM) {
  document.addEventListener(
    'toggle',
    (e) => {
      if (e.target && e.target.matches && e.target.matches('details.help')) helpOpen = e.target.open;
    },
    true,
  );
  document.addEventListener('input', (e) => {
    if (!e.target || e.target.id !== 'file-path') return;
    S.flash.path = e.target.value;
    S.flash.label = baseName(e.target.value.trim());
    const name = $('.file-text b');
    if (name) name.textContent = S.flash.label || t('file_none');
  });
}

// ---- the hidden batch download --------------------------------------------------------------------------

let firstScreenCache = { catalog: null, ready: null, slugs: [] };

// The plays a visitor sees first on the community page: the featured row,
// then the default listing; at most BATCH_SIZE that have firmware to get.
function firstScreenSlugs() {
  if (!S.catalog) return [];
  if (firstScreenCache.catalog === S.catalog && firstScreenCache.ready === S.readyVersion) return firstScreenCache.slugs;
  const out = [];
  const seen = new Set();
  const take = (p) => {
    if (out.length >= BATCH_SIZE || !p || p.removed || seen.has(p.slug) || !(p.ready || p.downloadable)) return;
    seen.add(p.slug);
    out.push(p.slug);
  };
  featuredVezev().forEach(take);
  if (out.length < BATCH_SIZE) {
    for (const p of sortPlays(S.catalog.vezev.slice(), 'newest')) {
      take(p);
      if (out.length >= BATCH_SIZE) break;
    }
  }
  firstScreenCache = { catalog: S.catalog, ready: S.readyVersion, slugs: out };
  return out;
}

function batchPanel() {
  const b = (S.server && S.server.batch) || {};
  const slugs = firstScreenSlugs();
  const total = asCount(b.total);
  const done = asCount(b.done);
  let html =
    '<h2>' + esc(t('batch_title')) + '</h2><p class="muted">' + esc(slugs.length ? t('batch_lead', slugs.length) : t('batch_none')) + '</p>';
  let status = '';
  if (b.running) {
    const wait = countdown(b.throttledUntil);
    status = wait ? t('batch_wait', wait) : t('batch_running', done, total);
  } else if (total > 0) {
    status = t('batch_done', done, total, asCount(b.failed));
  }
  if (status) html += '<p class="batch-status' + (b.running && countdown(b.throttledUntil) ? ' amber' : '') + '">' + esc(status) + '</p>';
  if (b.running || total > 0) {
    html += '<div class="bar' + (b.running ? ' live' : '') + '"><i data-w="' + (total > 0 ? Math.round((100 * done) / total) : 0) + '"></i></div>';
  }
  html += '<div class="actions left">';
  if (b.running) html += '<button class="btn danger" data-action="batch-stop">' + esc(t('batch_stop')) + '</button>';
  else html += '<button class="btn primary" data-action="batch-start"' + disabledIf(!slugs.length || syncRunning()) + '>' + esc(t('batch_start')) + '</button>';
  return html + '</div>';
}

function updateBatch() {
  if (HAS_DOM) patch($('#batch-panel'), batchPanel());
}

// ---- actions ----------------------------------------------------------------------------------------------

Object.assign(actions, {
  'tool-local': () => openFlashTarget('file', '', ''),
  'file-pick': () => chooseFirmwareFile(),
  'tool-installer': () => {
    const slug = (S.server && S.server.installer) || '';
    if (!slug || !S.bySlug.has(slug)) {
      toast(t('installer_missing'), true);
      return;
    }
    openInstall(slug);
  },
  'backup-write': (el) => {
    const path = el.getAttribute('data-path') || '';
    const b = (BK.list || []).find((x) => x.path === path);
    openFlashTarget('backup', path, b ? backupLabel(b) : baseName(path), b ? { kind: b.kind, mac: b.mac } : null);
  },
  'backup-show': async (el) => {
    try {
      await api('backups/reveal', { path: el.getAttribute('data-path') || '' });
    } catch (e) {
      showError(backupError(e));
    }
  },
  'backup-delete': (el) => {
    const path = el.getAttribute('data-path') || '';
    ask(() => t('b_delete'), () => t('b_delete_q'), () => t('b_delete'), async () => {
      try {
        await api('backups/delete', { path });
        toast(t('b_deleted'));
      } catch (e) {
        showError(backupError(e));
      }
      BK.list = null;
      render();
    });
  },
  'backups-more': () => {
    BK.shown += BACKUPS_PAGE;
    patch($('#backups-list'), backupRows());
  },
  'backup-dir-change': async () => {
    try {
      if (isNative()) {
        await api('backup/choose', {}, { timeout: 0 });
      } else {
        const field = $('#backup-path');
        const dir = field ? field.value.trim() : '';
        const cur = (S.server && S.server.restore && S.server.restore.backupDir) || '';
        if (!dir || dir === cur) return;
        await api('backup/set', { dir });
        toast(t('backup_dir_changed'));
      }
    } catch (e) {
      showError(e);
    }
    BK.list = null;
    await poll(true);
  },
  'forget-device': (el) => {
    const key = compactMac(el.getAttribute('data-mac'));
    saveDevices(loadDevices().filter((d) => compactMac(d.mac) !== key));
    patch($('#my-devices'), myDevices());
  },
  'batch-start': async () => {
    try {
      await api('batch/start', { slugs: firstScreenSlugs() });
    } catch (e) {
      showError(e);
    }
    await poll();
    updateBatch();
  },
  'batch-stop': async () => {
    try {
      await api('batch/cancel', {});
    } catch (e) {
      showError(e);
    }
    await poll();
  },
});
