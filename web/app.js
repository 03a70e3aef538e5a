// The shell of the pages: shared helpers and state, the two text tables, the
// API call, the hash router, the render loop, the top bar, the dialog
// manager, the click-action table and the polling of /api/state, plus the
// library's own screens (first run, settings, folder change, sync dialog)
// and the library browser.
//
// This is a classic script: its top-level names are the globals that
// phone-countries.js, community.js, tools.js, ble.js and ble-boot.js use by
// name. Later scripts add text keys, actions, dialogs and screens; every
// call into them is guarded, so the shell works with any of them missing.
//
// Nothing here writes catalogue text into markup without esc(): the content
// security policy forbids inline script and style, and the catalogue comes
// from strangers.
'use strict';

const HAS_DOM = typeof document !== 'undefined' && typeof document.querySelector === 'function';

function $(selector, root) {
  return (root || document).querySelector(selector);
}

function metaContent(name) {
  if (!HAS_DOM) return '';
  const m = document.querySelector('meta[name="' + name + '"]');
  return m ? m.getAttribute('content') || '' : '';
}

const TOKEN = metaContent('vezev-token');
const PAGE_VERSION = metaContent('vezev-version');
// The community site's host, shown on the settings page.
const SOURCE_HOST = 'vezev.velmora.ai';

let lang = 'zh';

const own = (obj, key) => obj != null && Object.prototype.hasOwnProperty.call(obj, key);

// ---- texts -------------------------------------------------------------------

const I18N = {
  zh: {
    nav_device: '设备',
    nav_vezev: '玩法',
    nav_tools: '工具',
    nav_me: '我的',
    moving_pill: '正在迁移',
    pill_wait: '限流等待',
    pill_firmware: '固件',
    sync_pill: '正在更新',
    update_available: '有新玩法',
    update_now: '立即更新',
    lang_toggle: 'EN',
    connecting: '正在连接 AI Velmora Zedad…',
    offline_title: '连接不上本程序',
    offline_sub: '页面会自动重试。请确认 AI Velmora Zedad 仍在运行。',
    offline_pill: '连接中断，正在重试',
    slow_pill: '程序没有响应，正在重试',
    stale_page: '这个页面属于程序上一次的运行，请重新加载页面。',
    reload: '重新加载',

    welcome_title: '欢迎使用 AI Velmora 玩法社区',
    welcome_sub:
      '首次使用需要把玩法社区的玩法信息和图片下载到电脑上，之后不联网也能浏览。固件在第一次刷入某个玩法时下载，下载过的会保存下来，下次刷入不用再下载。',
    folder_label: '玩法存储目录',
    change: '更改',
    start_update: '开始下载',
    fact_vezev: '个玩法',
    fact_size: '所需空间',
    fact_free: '可用空间',
    about_n: (n) => '约 ' + n,
    unknown: '未知',
    path_ph: '文件夹的完整路径，例如 /Users/me/Documents/AI Velmora',
    path_ph_linux: '文件夹的完整路径，例如 /home/me/Documents/AI Velmora',
    path_ph_win: '文件夹的完整路径，例如 C:\\Users\\me\\Documents\\AI Velmora',

    settings_title: '设置',
    s_library: '玩法存储目录',
    s_library_sub: '玩法信息、图片和下载过的固件都保存在这个文件夹里。',
    change_dir: '更改目录',
    reveal: '在访达中显示',
    reveal_win: '在资源管理器中显示',
    reveal_linux: '在文件管理器中显示',
    usage: '占用空间',
    files: '文件数',
    free: '可用空间',
    s_data: '玩法数据',
    s_data_sub: '从玩法社区下载的离线玩法库。',
    last_sync: '上次更新',
    never: '从未',
    vezev_ready: '固件已下载 / 玩法总数',
    check_update: '检查更新',
    checking: '正在检查更新…',
    up_to_date: '已经是最新的玩法库。',
    status: '状态',
    complete: '完整',
    incomplete: '未完成',
    s_language: '语言',
    lang_auto: '跟随系统',
    s_about: '关于',
    version: '版本',
    worker: '刷机组件',
    worker_ok: '正常',
    worker_missing: '不可用',
    source: '玩法来源',
    hidden_on: '已打开隐藏设置',
    hidden_off: '已关闭隐藏设置',
    back: '返回',

    move_title: '迁移玩法目录',
    move_q: '要把现有的玩法一起迁移到新目录吗？',
    move_no_sub: '新目录中没有玩法时，需要重新下载。',
    move_no: '不迁移，直接切换',
    move_yes: '迁移',
    move_to: '新目录',
    cancel: '取消',
    dir_changed: '玩法存储目录已更改',

    sync_title: '更新玩法库',
    sync_running: '正在更新玩法库',
    sync_done: '玩法库已更新',
    sync_failed: '更新没有完成',
    sync_cancelled: '已停止更新',
    phase_listing: '正在获取玩法列表',
    phase_topics: '正在获取专题',
    phase_catalog: '正在下载玩法信息和图片',
    phase_firmware: '正在下载固件',
    phase_indexing: '正在整理玩法库',
    phase_moving: '正在迁移玩法目录',
    throttled: (s) => '固件服务器限流中，' + s + ' 后自动继续',
    browse_while: '玩法信息已就绪，可以先浏览；固件会在后台继续下载。',
    firmware: '固件',
    done_count: '已完成',
    failed_count: '失败',
    downloaded: '已下载',
    speed: '速度',
    added: (n) => '新增 ' + n,
    updated: (n) => '更新 ' + n,
    removed_n: (n) => '下架 ' + n,
    run_in_bg: '后台运行',
    stop: '停止',
    close: '关闭',
    retry_failed: '重试失败的项目',
    continue_update: '继续更新',
    done: '完成',
    view_progress: '查看进度',
    banner_update: (n) => '玩法社区有 ' + n + ' 个新玩法或更新。',
    banner_incomplete: '上次更新没有完成，部分玩法还不能刷入。',

    sidebar_title: '分类',
    all_vezev: '全部玩法',
    topics: '专题',
    hero_title: '玩法社区',
    hero_count: (n) => '共 ' + n + ' 个玩法',
    hero_sub: '把喜欢的创意，写进你的 AI Velmora',
    featured_kicker: 'Curated by AI Velmora',
    featured: '官方精选',
    featured_badge: '精选',
    tab_all: '全部',
    search_ph: '搜索玩法名字、简介或作者…',
    search_key: '⌘ K',
    search_key_linux: 'Ctrl K',
    search_key_win: 'Ctrl K',
    sort_newest: '最新',
    sort_downloads: '下载最多',
    sort_hearts: '点赞最多',
    sort_comments: '讨论最多',
    results: (n) => '找到 ' + n + ' 个玩法',
    developer: '开发者',
    updated_today: '今天更新',
    updated_yesterday: '昨天更新',
    updated_days: (n) => n + ' 天前更新',
    empty_title: '没有找到玩法',
    empty_sub: '换个关键词或分类试试。',
    detail_title: '玩法详情',
    tab_intro: '介绍',
    tab_usage: '玩法说明',
    tab_changelog: '更新记录',
    tab_comments: '评论',
    nothing_here: '这里还没有内容。',
    install: '刷入',
    flash_device: '刷入设备',
    not_ready: '未下载',
    no_fw_btn: '暂无固件',
    removed: '已下架',
    no_firmware: '固件还没有下载，第一次刷入时会自动下载并保存，下次不用再下载。',
    removed_note: '该玩法已从社区下架，本地仍保留了一份。',
    flash_hint: '固件已下载，可以直接刷入，不需要联网。',
    open_folder: '在访达中打开',
    open_folder_win: '在资源管理器中打开',
    open_folder_linux: '在文件管理器中打开',
    open_web: '在社区中查看',
    prev: '上一张',
    next: '下一张',
    flash_title: '刷入设备',

    step_connect: '用 USB 数据线把 AI Velmora 连接到电脑，然后选择设备。',
    searching: '正在查找设备…',
    no_ports:
      '没有找到设备。请检查：① 设备已用 USB 线连到电脑；② 数据线能传数据（有些线只能充电）；③ 换一个 USB 口；④ 仍然没有时，按住 BOOT 键再插入 USB。列表会自动刷新。',
    no_velmora: '没有找到 AI Velmora，下面只有其他串口设备。请插好 AI Velmora，列表会自动刷新；不确定时不要选其他设备。',
    port_recommended: 'AI Velmora',
    refresh: '刷新',
    start_flash: '开始刷入',
    flash_warn: '刷入过程中请勿拔出设备或关闭本程序。',
    fetch_title: '正在下载这个玩法的固件…',
    fetch_queue: '已插队到下载队列最前面…',
    fetch_wait: (s) => '固件服务器繁忙，请在 ' + s + ' 后重试。',
    stage_checking: '正在校验固件',
    stage_connecting: '正在连接设备',
    stage_writing: '正在写入固件',
    stage_verifying: '正在校验写入结果',
    stage_resetting: '正在重启设备',
    flash_done: '刷入完成',
    flash_done_sub: '设备已自动重启，正在运行新的玩法。',
    flash_done_replug: '设备没有自动重启，请拔插一次 USB。',
    flash_failed: '刷入失败',
    retry: '重试',
    log: '日志',
    chip: '芯片',
    mac: 'MAC 地址',
    flash_size: 'Flash 容量',
    open_backup: '打开备份文件夹',
    cardid_overwritten:
      '这个玩法覆盖了设备的身份区（序列号和密钥）。改动前的内容已备份到备份文件夹，需要时可联系 Tandrel 恢复。',
    restore_link: '设备无法启动？恢复默认玩法',

    restore_title: '恢复默认玩法',
    restore_lead: '把设备恢复成出厂时的默认玩法 Velmora。设备的身份区（序列号和密钥）保持不变。',
    restore_step1: '用 USB 数据线把设备连接到电脑，一次只连一台。',
    restore_step2: '点“开始恢复”。如果一直找不到设备，按住 BOOT 键再插入 USB。',
    restore_start: '开始恢复',
    restore_confirm: '请确认电脑只连接了一台 AI Velmora。开始后请勿拔线，也不要关闭本程序。',
    restore_go: '确认开始',
    restore_stop: '停止',
    restore_stopping: '正在停止…',
    restore_again: '再次恢复',
    r_warn: '恢复过程中请勿拔出设备或关闭本程序。',
    r_busy_backup: '正在备份设备，完成后才能开始新的任务。',
    r_busy_restore: '正在恢复默认玩法，完成后才能开始新的任务。',
    r_busy_flash: '正在刷入玩法，完成后才能开始新的任务。',
    r_idle: '准备恢复',
    r_idle_sub: '先备份分区表和身份区，再写入出厂固件，最后核对写入结果，并确认身份区没有变化。',
    r_preparing: '正在准备',
    r_preparing_sub: '正在检查内置的出厂固件。',
    r_waiting: '正在等待设备',
    r_replug: '请插入设备；如果已经插着，请拔下再插一次。',
    r_multiple: '连接了不止一台 AI Velmora，请只保留要恢复的那一台。',
    r_not_seen: '还没有检测到 AI Velmora。请换一根能传数据的线，或按住 BOOT 键再插入 USB。',
    r_waited: (s, max) => '已等待 ' + s + ' 秒（最多 ' + max + ' 秒）',
    r_connecting: '正在连接设备',
    r_connecting_sub: '正在进入下载模式并识别芯片。',
    r_backup: '正在备份',
    r_backup_sub: '正在把分区表和身份区（勾选时还有整个 Flash）保存到备份文件夹。',
    r_writing: '正在写入出厂固件',
    r_writing_sub: '身份区不会被擦除或写入。',
    r_verifying: '正在校验',
    r_verifying_sub: '正在核对写入的内容，并确认身份区没有变化。',
    r_resetting: '正在重启设备',
    r_resetting_sub: '马上就好。',
    r_done: '恢复完成',
    r_done_sub: '设备已重启，正在运行默认玩法 Velmora。',
    r_done_replug: '设备没有自动重启，请拔插一次 USB。',
    r_blank_id: '设备的身份区（序列号和密钥）是空的。出厂固件已写入，但设备可能无法联网认证，请联系 Tandrel 并提供 MAC 地址。',
    r_unknown_id: '没有在设备的身份区找到完整的序列号和密钥。如果设备无法联网认证，请联系 Tandrel 并提供 MAC 地址。',
    r_failed: '恢复失败',
    r_failed_sub: '可以直接再试一次。这次的日志保存在备份文件夹里。',
    r_cancelled: '已停止',
    r_cancelled_sub: '没有写入任何内容，设备保持原样。',
    r_options: '选项',
    r_backup_dir: '备份文件夹',
    r_fw: '出厂固件',
    r_full: '恢复前先备份整个 Flash（8 MB，需要几分钟）',
    r_safety: '无论是否勾选，分区表和身份区都会先备份。',

    backup_title: '备份设备',
    backup_lead: '把设备的整个 Flash 读出来保存到电脑上，设备上的内容不会改变。',
    backup_start: '开始备份',
    backup_again: '再备份一次',
    b_idle_sub: '连接设备后点“开始备份”。备份只读取设备，不会写入任何内容。',
    b_backup: '正在读取 Flash',
    b_backup_sub: '正在把整个 Flash 读到电脑上，需要几分钟。',
    b_verifying: '正在核对备份',
    b_verifying_sub: '正在用设备上的 MD5 核对保存的文件。',
    b_done: '备份完成',
    b_done_sub: '备份已保存，并和设备核对过。',
    b_failed: '备份失败',
    b_saved_to: '保存为',
    b_warn: '备份过程中请勿拔出设备。',

    err_network: '网络连接失败，请检查网络后重试。',
    err_disk_space: '磁盘空间不足。',
    err_busy: '有任务正在进行，请稍后再试。',
    err_target: '无法写入所选目录。',
    err_not_empty: '新目录不是空的，请选择一个空文件夹。',
    err_path: '目录无效。',
    err_no_picker: '请直接输入文件夹路径。',
    err_rate_limited: '固件服务器繁忙，请稍后重试。',
    err_no_firmware: '这个玩法没有可下载的固件。',
    err_not_ready: '固件还没有下载。',
    err_port_permission:
      '没有权限打开设备的串口。Linux 上请安装 .deb 安装包（会自动设置设备权限），然后重新插拔设备；也可以运行 sudo usermod -aG dialout $USER，注销后重新登录。',
    err_no_device: '没有找到设备：所选的串口已经不在了。请插好设备，点“刷新”后重新选择。',
    err_wrong_chip: '检测到的芯片不是 ESP32-C3，这不是 AI Velmora。',
    err_secure: '设备开启了安全启动或 Flash 加密，无法刷入。',
    err_flash_size: '设备 Flash 容量不足 8 MB。',
    err_connect: '无法连接设备。请重新插拔数据线后重试；如仍失败，按住 BOOT 键再插入 USB。',
    err_checksum: '固件校验失败，请重新更新玩法库。',
    err_image: '固件文件无效。',
    err_image_chip: '该固件不是为 AI Velmora (ESP32-C3) 构建的。',
    err_worker: '刷机组件不可用。',
    err_not_found: '150 秒内没有找到设备。请关闭其他串口工具，按住 BOOT 键再插入 USB 后重试。',
    err_firmware: '内置的出厂固件校验失败，请重新安装本程序。',
    err_backup: '读取设备备份失败，请拔插设备后重试。',
    err_write: '写入或校验出厂固件失败。请不要拔线，直接再恢复一次。',
    err_cardid_changed: '严重错误：设备身份区在恢复过程中发生了变化。请停止使用这台设备，并联系 Tandrel。',
    err_backup_dir: '无法写入备份目录。',
    err_not_cancellable: '已开始写入，为避免设备损坏，会等写入和校验完成。',
    err_cancelled: '已停止。',
    err_other: '发生错误。',
    err_no_library: '还没有选择玩法存储目录。',
    err_port: '请先选择设备的串口。',
    err_offline: '连接不上本程序，请确认 AI Velmora Zedad 仍在运行。',
    err_timeout: '本程序没有及时响应，请稍后再试。',
    err_wrong_device: '这个备份属于另一台设备。备份只能写回它原来的那台设备（按 MAC 地址核对）。',
    err_flash_write:
      '写入或校验固件失败，设备里的固件可能不完整。请插好数据线后重试；如果设备无法启动，可以恢复默认玩法。',
    err_backup_missing: '找不到这个备份文件，它可能已被删除或移走。',
  },
  en: {
    nav_device: 'Device',
    nav_vezev: 'Apps',
    nav_tools: 'Tools',
    nav_me: 'Me',
    moving_pill: 'Moving',
    pill_wait: 'Rate limited',
    pill_firmware: 'Firmware',
    sync_pill: 'Updating',
    update_available: 'New apps',
    update_now: 'Update now',
    lang_toggle: '中文',
    connecting: 'Connecting to AI Velmora Zedad…',
    offline_title: 'Cannot reach the app',
    offline_sub: 'The page keeps retrying. Make sure AI Velmora Zedad is still running.',
    offline_pill: 'Disconnected, retrying',
    slow_pill: 'The app is not answering, retrying',
    stale_page: 'This page belongs to an earlier run of the app. Reload it.',
    reload: 'Reload',

    welcome_title: 'Welcome to the AI Velmora App Library',
    welcome_sub:
      'First, download the app info and images from the community to this computer; after that you can browse without a network. Firmware is downloaded the first time you install an app and kept, so the next install needs no download.',
    folder_label: 'Library folder',
    change: 'Change',
    start_update: 'Start download',
    fact_vezev: 'apps',
    fact_size: 'space needed',
    fact_free: 'free space',
    about_n: (n) => 'about ' + n,
    unknown: 'unknown',
    path_ph: 'Full folder path, e.g. /Users/me/Documents/AI Velmora',
    path_ph_linux: 'Full folder path, e.g. /home/me/Documents/AI Velmora',
    path_ph_win: 'Full folder path, e.g. C:\\Users\\me\\Documents\\AI Velmora',

    settings_title: 'Settings',
    s_library: 'Library folder',
    s_library_sub: 'App info, pictures and downloaded firmware are kept in this folder.',
    change_dir: 'Change folder',
    reveal: 'Show in Finder',
    reveal_win: 'Show in Explorer',
    reveal_linux: 'Show in Files',
    usage: 'Space used',
    files: 'Files',
    free: 'Free space',
    s_data: 'Library data',
    s_data_sub: 'The offline library downloaded from the community.',
    last_sync: 'Last update',
    never: 'Never',
    vezev_ready: 'Firmware downloaded / apps',
    check_update: 'Check for updates',
    checking: 'Checking for updates…',
    up_to_date: 'The library is up to date.',
    status: 'Status',
    complete: 'Complete',
    incomplete: 'Incomplete',
    s_language: 'Language',
    lang_auto: 'System',
    s_about: 'About',
    version: 'Version',
    worker: 'Flashing component',
    worker_ok: 'Ready',
    worker_missing: 'Unavailable',
    source: 'Source',
    hidden_on: 'Hidden settings on',
    hidden_off: 'Hidden settings off',
    back: 'Back',

    move_title: 'Move the library',
    move_q: 'Move the existing apps to the new folder?',
    move_no_sub: 'If the new folder has no apps, download them again.',
    move_no: 'Switch without moving',
    move_yes: 'Move',
    move_to: 'New folder',
    cancel: 'Cancel',
    dir_changed: 'Library folder changed',

    sync_title: 'Update the library',
    sync_running: 'Updating the library',
    sync_done: 'Library updated',
    sync_failed: 'The update did not finish',
    sync_cancelled: 'Update stopped',
    phase_listing: 'Fetching the app list',
    phase_topics: 'Fetching collections',
    phase_catalog: 'Downloading app info and images',
    phase_firmware: 'Downloading firmware',
    phase_indexing: 'Building the library',
    phase_moving: 'Moving the library folder',
    throttled: (s) => 'The firmware server is rate limiting; resuming in ' + s,
    browse_while: 'App info is ready to browse; firmware keeps downloading in the background.',
    firmware: 'Firmware',
    done_count: 'Done',
    failed_count: 'Failed',
    downloaded: 'Downloaded',
    speed: 'Speed',
    added: (n) => n + ' new',
    updated: (n) => n + ' updated',
    removed_n: (n) => n + ' removed',
    run_in_bg: 'Run in background',
    stop: 'Stop',
    close: 'Close',
    retry_failed: 'Retry failed',
    continue_update: 'Continue update',
    done: 'Done',
    view_progress: 'View progress',
    banner_update: (n) => n + ' new or updated apps are available.',
    banner_incomplete: 'The last update did not finish; some apps cannot be installed yet.',

    sidebar_title: 'Categories',
    all_vezev: 'All apps',
    topics: 'Collections',
    hero_title: 'App Library',
    hero_count: (n) => n + ' apps',
    hero_sub: 'Put the ideas you love into your AI Velmora',
    featured_kicker: 'Curated by AI Velmora',
    featured: 'Staff picks',
    featured_badge: 'Pick',
    tab_all: 'All',
    search_ph: 'Search by name, description or author…',
    search_key: '⌘ K',
    search_key_linux: 'Ctrl K',
    search_key_win: 'Ctrl K',
    sort_newest: 'Newest',
    sort_downloads: 'Downloads',
    sort_hearts: 'Most liked',
    sort_comments: 'Most discussed',
    results: (n) => (n === 1 ? '1 result' : n + ' results'),
    developer: 'By',
    updated_today: 'Updated today',
    updated_yesterday: 'Updated yesterday',
    updated_days: (n) => 'Updated ' + n + ' days ago',
    empty_title: 'No apps found',
    empty_sub: 'Try another word or category.',
    detail_title: 'App details',
    tab_intro: 'About',
    tab_usage: 'How to use',
    tab_changelog: 'Changelog',
    tab_comments: 'Comments',
    nothing_here: 'Nothing here yet.',
    install: 'Install',
    flash_device: 'Install to device',
    not_ready: 'Not downloaded',
    no_fw_btn: 'No firmware',
    removed: 'Removed',
    no_firmware:
      'The firmware is not downloaded yet. It is downloaded and kept the first time you install, so later installs need no download.',
    removed_note: 'This app was removed from the community; a local copy is kept.',
    flash_hint: 'The firmware is downloaded; installing needs no network.',
    open_folder: 'Open in Finder',
    open_folder_win: 'Open in Explorer',
    open_folder_linux: 'Open in Files',
    open_web: 'View on the community',
    prev: 'Previous',
    next: 'Next',
    flash_title: 'Install to device',

    step_connect: 'Connect your AI Velmora with a USB data cable, then pick the device.',
    searching: 'Looking for devices…',
    no_ports:
      'No device found. Check that: ① the device is connected by USB; ② the cable carries data (some only charge); ③ another USB port helps; ④ if not, hold BOOT while plugging in USB. The list refreshes by itself.',
    no_velmora:
      'No AI Velmora found; only other serial devices are listed. Plug in the AI Velmora and the list refreshes by itself. Do not pick another device unless you are sure.',
    port_recommended: 'AI Velmora',
    refresh: 'Refresh',
    start_flash: 'Start installing',
    flash_warn: 'Do not unplug the device or quit the app while installing.',
    fetch_title: 'Downloading this app\'s firmware…',
    fetch_queue: 'Moved to the front of the download queue…',
    fetch_wait: (s) => 'The firmware server is busy. Try again in ' + s + '.',
    stage_checking: 'Checking firmware',
    stage_connecting: 'Connecting to the device',
    stage_writing: 'Writing firmware',
    stage_verifying: 'Verifying',
    stage_resetting: 'Restarting the device',
    flash_done: 'Installed',
    flash_done_sub: 'The device restarted by itself and runs the new app.',
    flash_done_replug: 'The device did not restart by itself. Unplug and replug USB once.',
    flash_failed: 'Installation failed',
    retry: 'Try again',
    log: 'Log',
    chip: 'Chip',
    mac: 'MAC address',
    flash_size: 'Flash size',
    open_backup: 'Open backup folder',
    cardid_overwritten:
      'This app overwrote the device identity area (serial number and keys). The previous contents are in the backup folder; contact Tandrel if you need them restored.',
    restore_link: 'Device won’t start? Restore the default app',

    restore_title: 'Restore the default app',
    restore_lead:
      'Puts the factory default app Velmora back on the device. The device identity area (serial number and keys) stays as it is.',
    restore_step1: 'Connect the device to this computer with a USB data cable, one device at a time.',
    restore_step2: 'Click Start restore. If the device is not found, hold BOOT while plugging in USB.',
    restore_start: 'Start restore',
    restore_confirm: 'Make sure only one AI Velmora is connected. Do not unplug it or close the app once it starts.',
    restore_go: 'Start now',
    restore_stop: 'Stop',
    restore_stopping: 'Stopping…',
    restore_again: 'Restore again',
    r_warn: 'Do not unplug the device or quit the app during the restore.',
    r_busy_backup: 'A backup is running. Wait for it to finish.',
    r_busy_restore: 'A restore is running. Wait for it to finish.',
    r_busy_flash: 'An app is being installed. Wait for it to finish.',
    r_idle: 'Ready to restore',
    r_idle_sub:
      'The partition table and identity area are backed up first; then the factory firmware is written, checked, and the identity area is confirmed unchanged.',
    r_preparing: 'Preparing',
    r_preparing_sub: 'Checking the bundled factory firmware.',
    r_waiting: 'Waiting for the device',
    r_replug: 'Plug in the device. If it is already plugged in, unplug it and plug it in again.',
    r_multiple: 'More than one AI Velmora is connected. Keep only the one to restore.',
    r_not_seen: 'No AI Velmora has shown up yet. Try a cable that carries data, or hold BOOT while plugging in USB.',
    r_waited: (s, max) => 'Waited ' + s + ' s (up to ' + max + ' s)',
    r_connecting: 'Connecting to the device',
    r_connecting_sub: 'Entering download mode and identifying the chip.',
    r_backup: 'Backing up',
    r_backup_sub: 'Saving the partition table and identity area (and the whole flash, if chosen) to the backup folder.',
    r_writing: 'Writing the factory firmware',
    r_writing_sub: 'The identity area is never erased or written.',
    r_verifying: 'Verifying',
    r_verifying_sub: 'Checking what was written and that the identity area is unchanged.',
    r_resetting: 'Restarting the device',
    r_resetting_sub: 'Almost done.',
    r_done: 'Restore complete',
    r_done_sub: 'The device restarted and runs the default app Velmora.',
    r_done_replug: 'The device did not restart by itself. Unplug and replug USB once.',
    r_blank_id:
      'The device identity area (serial number and keys) is empty. The factory firmware is installed, but the device may fail to sign in online. Contact Tandrel with the MAC address.',
    r_unknown_id:
      'No complete serial number and keys were found in the identity area. If the device cannot sign in online, contact Tandrel with the MAC address.',
    r_failed: 'Restore failed',
    r_failed_sub: 'You can simply try again. The log of this run is kept in the backup folder.',
    r_cancelled: 'Stopped',
    r_cancelled_sub: 'Nothing was written; the device is as it was.',
    r_options: 'Options',
    r_backup_dir: 'Backup folder',
    r_fw: 'Factory firmware',
    r_full: 'Back up the whole flash first (8 MB, takes a few minutes)',
    r_safety: 'The partition table and identity area are always backed up first.',

    backup_title: 'Back up the device',
    backup_lead: 'Reads the device’s whole flash into a file on this computer. Nothing on the device changes.',
    backup_start: 'Start backup',
    backup_again: 'Back up again',
    b_idle_sub: 'Connect the device and click Start backup. A backup only reads the device; nothing is written to it.',
    b_backup: 'Reading the flash',
    b_backup_sub: 'Copying the whole flash to this computer; this takes a few minutes.',
    b_verifying: 'Checking the backup',
    b_verifying_sub: 'Comparing the saved file with the device by MD5.',
    b_done: 'Backup complete',
    b_done_sub: 'The backup is saved and checked against the device.',
    b_failed: 'Backup failed',
    b_saved_to: 'Saved as',
    b_warn: 'Do not unplug the device while it is being backed up.',

    err_network: 'Network error. Check your connection and try again.',
    err_disk_space: 'Not enough disk space.',
    err_busy: 'Another task is running. Try again later.',
    err_target: 'Cannot write to the selected folder.',
    err_not_empty: 'The new folder is not empty. Choose an empty folder.',
    err_path: 'Invalid folder.',
    err_no_picker: 'Type the folder path instead.',
    err_rate_limited: 'The firmware server is busy. Try again later.',
    err_no_firmware: 'This app has no downloadable firmware.',
    err_not_ready: 'Firmware not downloaded yet.',
    err_port_permission:
      'You don’t have permission to open the device’s serial port. On Linux, install the .deb package (it sets up device access), then replug the device. Or run sudo usermod -aG dialout $USER, then log out and back in.',
    err_no_device:
      'Device not found: the selected port is gone. Plug in the device, click Refresh and choose it again.',
    err_wrong_chip: 'The detected chip is not ESP32-C3, so this is not an AI Velmora.',
    err_secure: 'Secure Boot or Flash Encryption is enabled; cannot install.',
    err_flash_size: 'The device flash is smaller than 8 MB.',
    err_connect:
      'Cannot connect to the device. Reconnect the cable and retry; if it still fails, hold BOOT while plugging in USB.',
    err_checksum: 'Firmware check failed. Update the library again.',
    err_image: 'Invalid firmware file.',
    err_image_chip: 'This firmware is not built for AI Velmora (ESP32-C3).',
    err_worker: 'The flashing component is unavailable.',
    err_not_found:
      'No device was found within 150 seconds. Close other serial tools, then hold BOOT while plugging in USB and try again.',
    err_firmware: 'The bundled factory firmware failed its check. Reinstall the app.',
    err_backup: 'Reading the backup from the device failed. Replug it and try again.',
    err_write: 'Writing or verifying the factory firmware failed. Keep it plugged in and restore again.',
    err_cardid_changed:
      'Serious error: the identity area changed during the restore. Stop using this device and contact Tandrel.',
    err_backup_dir: 'Cannot write to the backup folder.',
    err_not_cancellable: 'Writing has started. To protect the device it will finish writing and verifying first.',
    err_cancelled: 'Stopped.',
    err_other: 'Something went wrong.',
    err_no_library: 'No library folder is chosen yet.',
    err_port: 'Choose the device’s serial port first.',
    err_offline: 'Cannot reach the app. Make sure AI Velmora Zedad is still running.',
    err_timeout: 'The app did not answer in time. Try again shortly.',
    err_wrong_device:
      'This backup belongs to another device. A backup can only be written back to the device it came from (checked by MAC address).',
    err_flash_write:
      'Writing or verifying the firmware failed, so the device may hold an incomplete firmware. Check the cable and try again; if the device won’t start, restore the default app.',
    err_backup_missing: 'This backup file is gone; it may have been deleted or moved.',
  },
};

function t(key, ...args) {
  let v = own(I18N[lang], key) ? I18N[lang][key] : undefined;
  if (v === undefined) v = own(I18N.zh, key) ? I18N.zh[key] : undefined;
  if (v === undefined) return key;
  return typeof v === 'function' ? v(...args) : v;
}

// The text of `key` in the form for the program's platform ("_linux",
// "_win"), where the tables have one.
function platformKey(key) {
  const p = S.server && S.server.platform;
  const suffix = p === 'linux' ? '_linux' : p === 'windows' ? '_win' : '';
  return suffix && own(I18N.zh, key + suffix) ? key + suffix : key;
}

function pick(text) {
  if (!text || typeof text !== 'object') return '';
  const zh = typeof text.zh === 'string' ? text.zh : '';
  const en = typeof text.en === 'string' ? text.en : '';
  return lang === 'en' ? en || zh : zh || en;
}

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
function esc(value) {
  return String(value == null ? '' : value).replace(/[&<>"']/g, (c) => ESC[c]);
}

function media(path) {
  if (!path) return '';
  return '/media/' + String(path).split('/').map(encodeURIComponent).join('/');
}

function errText(code, fallback) {
  if (code && own(I18N.zh, 'err_' + code)) return t('err_' + code);
  if (fallback) return String(fallback);
  return t('err_other');
}

function fmtBytes(n) {
  if (n === undefined || n === null || n === '' || !Number.isFinite(Number(n))) return '—';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = Number(n);
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return (i >= 2 ? v.toFixed(1) : String(Math.round(v))) + ' ' + units[i];
}

function fmtNum(n) {
  const v = Number(n) || 0;
  if (v < 10000) return String(v);
  return lang === 'en' ? (v / 1000).toFixed(1) + 'k' : (v / 10000).toFixed(1) + '万';
}

// An unset time is the zero instant of year 1, recognised by its leading "0".
const isZeroTime = (s) => !s || String(s)[0] === '0';

function fmtTime(text) {
  if (isZeroTime(text)) return t('never');
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return String(text);
  return d.toLocaleString(lang === 'en' ? 'en-US' : 'zh-CN', {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    hour12: false,
  });
}

function countdown(until) {
  if (isZeroTime(until)) return '';
  const ms = Date.parse(until) - Date.now();
  if (!(ms > 0)) return '';
  const s = Math.ceil(ms / 1000);
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

function updatedLabel(play) {
  const at = play && play.updatedAt ? Date.parse(play.updatedAt) : NaN;
  if (Number.isNaN(at)) return '';
  const days = Math.floor((Date.now() - at) / 86400000);
  if (days < 0 || days > 7) return '';
  if (days === 0) return t('updated_today');
  if (days === 1) return t('updated_yesterday');
  return t('updated_days', days);
}

const svg = (body, extra = '') =>
  '<svg class="icon" viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" ' +
  'stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"' +
  extra +
  '>' +
  body +
  '</svg>';

const ICON = {
  search: svg('<circle cx="11" cy="11" r="7"/><path d="m20 20-3.5-3.5"/>'),
  download: svg('<path d="M12 4v11"/><path d="m7 10 5 5 5-5"/><path d="M5 20h14"/>'),
  heart: svg('<path d="M12 20s-7-4.4-7-10a4 4 0 0 1 7-2.6A4 4 0 0 1 19 10c0 5.6-7 10-7 10z"/>'),
  bookmark: svg('<path d="M6 4h12v16l-6-4-6 4z"/>'),
  chat: svg('<path d="M4 5h16v11H9l-5 4z"/>'),
  close: svg('<path d="M6 6l12 12M18 6 6 18"/>'),
  left: svg('<path d="m15 5-7 7 7 7"/>'),
  right: svg('<path d="m9 5 7 7-7 7"/>'),
  folder: svg('<path d="M3 6h6l2 2h10v11H3z"/>'),
  usb: svg('<path d="M12 3v14"/><path d="m9 6 3-3 3 3"/><path d="M7 11v3l5 3 5-3v-3"/><circle cx="12" cy="19" r="2"/>'),
  external: svg('<path d="M14 4h6v6"/><path d="M10 14 20 4"/><path d="M19 14v6H4V5h6"/>'),
};

// ---- page state ----------------------------------------------------------------

function readAdvanced() {
  try {
    return HAS_DOM && localStorage.getItem('vezev-advanced') === '1';
  } catch (e) {
    return false;
  }
}

const S = {
  restore: { full: true, confirm: false, logOpen: false },
  server: null,
  catalog: null,
  catalogKey: '',
  byId: new Map(),
  bySlug: new Map(),
  view: { cat: 'all', tab: 'all', q: '', sort: 'newest' },
  limit: 60,
  detail: { slug: null, img: 0, tab: 'intro' },
  modal: null,
  flash: {
    mode: 'play',
    slug: null,
    path: '',
    label: '',
    // A backup being written back: its kind and MAC (tools.js).
    backup: null,
    agree: false,
    ports: null,
    port: '',
    scanning: false,
    scanTimer: null,
    // The last fetch request's error, and whether one is on its way.
    fetchError: null,
    fetchPending: false,
    // When the dialog last treated the device job as idle (ms since 1970).
    since: 0,
    scanFailed: false,
  },
  pendingDir: '',
  checking: false,
  advanced: readAdvanced(),
  versionTaps: [],
  // readyVersion: set by the first poll.
};

// Dialogs that later scripts add: DIALOGS[name] = {title(), body(), canClose(), wide}.
const DIALOGS = {};

// ---- the API -------------------------------------------------------------------

// Calls /api/PATH: GET without a body, POST with one. `opts.timeout` (ms)
// gives up on a request that hangs; 0 waits for ever (the native pickers
// wait for the user).
async function api(path, body, opts) {
  const timeout = opts && opts.timeout !== undefined ? opts.timeout : body === undefined ? 30000 : 15000;
  const init = { method: body === undefined ? 'GET' : 'POST', headers: { 'X-Zedad-Token': TOKEN }, cache: 'no-store' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let timer = null;
  let timedOut = false;
  if (timeout > 0 && typeof AbortController === 'function') {
    const ctl = new AbortController();
    init.signal = ctl.signal;
    timer = setTimeout(() => {
      timedOut = true;
      ctl.abort();
    }, timeout);
  }
  let res;
  let text;
  try {
    res = await fetch('/api/' + path, init);
    text = await res.text();
  } catch (e) {
    const err = new Error(timedOut ? t('err_timeout') : t('err_offline'));
    err.code = timedOut ? 'timeout' : 'offline';
    err.status = 0;
    throw err;
  } finally {
    if (timer) clearTimeout(timer);
  }
  let data = null;
  if (text) {
    try {
      data = JSON.parse(text);
    } catch (e) {
      data = null;
    }
  }
  if (!res.ok) {
    const fromJSON = data && typeof data === 'object' && typeof data.error === 'string' ? data.error : '';
    const err = new Error(fromJSON || (text || '').trim() || res.statusText);
    err.code = data && typeof data === 'object' && typeof data.code === 'string' ? data.code : '';
    err.status = res.status;
    throw err;
  }
  return data;
}

let toastTimer = null;
function toast(message, isError) {
  if (!HAS_DOM) return;
  const el = $('#toast');
  if (!el) return;
  el.textContent = message;
  el.classList.toggle('error', !!isError);
  el.hidden = false;
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    el.classList.remove('show');
    el.hidden = true;
  }, 3800);
}

function showError(e) {
  toast(errText(e && e.code, e && e.message), true);
}

// ---- routing -------------------------------------------------------------------

function safeDecode(s) {
  try {
    return decodeURIComponent(s);
  } catch (e) {
    return s;
  }
}

function parseRoute(hash) {
  let h = hash === undefined ? (HAS_DOM ? location.hash : '') : hash;
  if (h.startsWith('#')) h = h.slice(1);
  if (!h) h = '/';
  const qi = h.indexOf('?');
  const path = qi < 0 ? h : h.slice(0, qi);
  const query = new URLSearchParams(qi < 0 ? '' : h.slice(qi + 1));
  if (path.startsWith('/play/')) return { name: 'library', slug: safeDecode(path.slice(6)), query, path };
  if (path === '/settings') return { name: 'settings', query, path };
  if (path === '/device' || path.startsWith('/device/')) return { name: 'device', sub: path.slice(8), query, path };
  if (path === '/restore') return { name: 'tools', tool: 'restore', query, path };
  if (path === '/tools' || path.startsWith('/tools/')) return { name: 'tools', tool: path.slice(7), query, path };
  if (path === '/me' || path.startsWith('/me/')) return { name: 'me', list: path.slice(4), query, path };
  return { name: 'library', slug: null, query, path };
}

const VIEW_DEFAULTS = { cat: 'all', tab: 'all', q: '', sort: 'newest' };

function libraryHash(view) {
  const v = view || S.view;
  const q = new URLSearchParams();
  for (const k of ['cat', 'tab', 'q', 'sort']) {
    if (v[k] && v[k] !== VIEW_DEFAULTS[k]) q.set(k, v[k]);
  }
  const s = q.toString();
  return '#/' + (s ? '?' + s : '');
}

function viewFromQuery(query) {
  const v = {};
  for (const k of ['cat', 'tab', 'q', 'sort']) v[k] = query.get(k) || VIEW_DEFAULTS[k];
  return v;
}

function applyRoute() {
  const r = parseRoute();
  S.route = r;
  if (r.name === 'library') {
    if (r.slug === null) {
      const v = viewFromQuery(r.query);
      if (['cat', 'tab', 'q', 'sort'].some((k) => v[k] !== S.view[k])) S.limit = 60;
      S.view = v;
    }
    if (r.slug !== S.detail.slug) {
      S.detail = { slug: r.slug, img: 0, tab: 'intro' };
      const play = r.slug ? S.bySlug.get(r.slug) : null;
      if (play && typeof recordView === 'function') recordView(play);
    }
  } else {
    S.detail = { slug: null, img: 0, tab: 'intro' };
  }
  render();
}

// ---- the catalogue ---------------------------------------------------------------

function catalogKey(snap) {
  const l = (snap && snap.library) || {};
  return [l.dir || '', l.hasIndex ? 'true' : 'false', l.syncedAt || ''].join('|');
}

const asText = (v) => ({
  zh: v && typeof v.zh === 'string' ? v.zh : '',
  en: v && typeof v.en === 'string' ? v.en : '',
});
const asCount = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
const asString = (v) => (typeof v === 'string' ? v : '');

// Gives every play the shape the pages read, whatever the index left out.
function normalisePlay(p) {
  const author = p.author && typeof p.author === 'object' ? p.author : {};
  const fw = p.firmware && typeof p.firmware === 'object' ? p.firmware : {};
  return Object.assign(p, {
    slug: asString(p.slug),
    title: asText(p.title),
    description: asText(p.description),
    instructions: asText(p.instructions),
    changelog: asText(p.changelog),
    category: asString(p.category),
    author: { name: asString(author.name), avatar: asString(author.avatar), official: !!author.official },
    publishedAt: asString(p.publishedAt),
    downloads: asCount(p.downloads),
    hearts: asCount(p.hearts),
    favorites: asCount(p.favorites),
    comments: asCount(p.comments),
    cover: asString(p.cover),
    thumb: asString(p.thumb),
    gallery: Array.isArray(p.gallery) ? p.gallery.filter((g) => typeof g === 'string' && g) : [],
    firmware: { size: asCount(fw.size), sha256: asString(fw.sha256), format: asString(fw.format) },
    ready: !!p.ready,
    downloadable: !!p.downloadable,
    removed: !!p.removed,
  });
}

function setCatalog(idx) {
  if (!idx || typeof idx !== 'object' || !Array.isArray(idx.vezev)) idx = null;
  if (idx) {
    idx.vezev = idx.vezev.filter((p) => p && typeof p === 'object').map(normalisePlay);
    idx.categories = Array.isArray(idx.categories) ? idx.categories.filter((c) => c && typeof c === 'object') : [];
    idx.topics = (Array.isArray(idx.topics) ? idx.topics : [])
      .filter((x) => x && typeof x === 'object')
      .map((x) => Object.assign(x, { key: asString(x.key), name: asText(x.name), ids: Array.isArray(x.ids) ? x.ids : [] }));
    idx.recommendations = Array.isArray(idx.recommendations) ? idx.recommendations : [];
  }
  S.catalog = idx;
  S.byId = new Map();
  S.bySlug = new Map();
  if (idx) {
    for (const p of idx.vezev) {
      S.byId.set(p.id, p);
      S.bySlug.set(p.slug, p);
    }
  }
  resetSearchIndex();
}

async function loadCatalog() {
  const early = earlyAsks.catalog;
  earlyAsks.catalog = null;
  try {
    let idx = early ? await early.catch(() => null) : null;
    if (!idx) idx = await api('catalog', undefined, { timeout: 60000 });
    setCatalog(idx);
  } catch (e) {
    setCatalog(null);
  }
}

async function startSync() {
  try {
    await api('sync/start', {});
    if (S.server && S.server.library && S.server.library.hasIndex) S.modal = 'sync';
    await poll();
    renderModal();
  } catch (e) {
    showError(e);
  }
}

// ---- search ----------------------------------------------------------------------
//
// A play matches when every term of the query occurs in its lower-case text
// (titles, descriptions, author, slug). Chinese titles and descriptions are
// also found by their pinyin, written out in full or as initials ("maoxian"
// and "mx" both find 冒险). The pinyin texts are built in the background once
// the pinyin library has loaded; they only add matches.

let hayCache = new WeakMap();
let pinyinCache = new WeakMap();
let baseListCache = { key: '', list: null };
let pinyinBuild = null;

function resetSearchIndex() {
  hayCache = new WeakMap();
  pinyinCache = new WeakMap();
  baseListCache = { key: '', list: null };
  if (pinyinBuild) pinyinBuild.cancelled = true;
  pinyinBuild = null;
  S.pinyinReady = false;
  if (S.catalog && HAS_DOM) schedulePinyin();
}

function searchText(p) {
  let h = hayCache.get(p);
  if (h === undefined) {
    h = [p.title.zh, p.title.en, p.description.zh, p.description.en, p.author.name, p.slug].join(' ').toLowerCase();
    hayCache.set(p, h);
  }
  return h;
}

const HAN_RUN = /[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]+/g;

// The pinyin forms of the Chinese runs of `text`: full syllables and
// initials, each run apart, so a term never matches across two runs. `py` is
// pinyin-pro's `pinyin` function.
function pinyinForms(text, py) {
  const runs = String(text || '').match(HAN_RUN);
  if (!runs) return '';
  const out = [];
  for (const run of runs) {
    const syl = py(run, { toneType: 'none', type: 'array', v: true }).map((s) => String(s).toLowerCase());
    const full = syl.join('');
    out.push(full, syl.map((s) => s[0] || '').join(''));
    // Both spellings of ü: "lv" as typed on most keyboards, and "lu".
    if (full.includes('v')) out.push(full.replace(/v/g, 'u'));
  }
  return out.join('\u0001');
}

function pinyinFn() {
  const lib = typeof globalThis !== 'undefined' ? globalThis.pinyinPro : undefined;
  return lib && typeof lib.pinyin === 'function' ? lib.pinyin : null;
}

function pinyinText(p) {
  let h = pinyinCache.get(p);
  if (h === undefined) {
    const py = pinyinFn();
    if (!py) return '';
    h = pinyinForms(p.title.zh + '\u0001' + p.description.zh, py);
    pinyinCache.set(p, h);
  }
  return h;
}

const PINYIN_TERM = /^[a-z]+$/;

function queryTerms(q) {
  const s = String(q || '').trim().toLowerCase();
  return s ? s.split(/\s+/) : [];
}

function matchesTerms(p, terms) {
  const hay = searchText(p);
  for (const term of terms) {
    if (hay.includes(term)) continue;
    if (PINYIN_TERM.test(term) && S.pinyinReady && pinyinText(p).includes(term)) continue;
    return false;
  }
  return true;
}

function loadScript(src) {
  return new Promise((resolve, reject) => {
    const s = document.createElement('script');
    s.src = src;
    s.onload = resolve;
    s.onerror = reject;
    document.head.appendChild(s);
  });
}

// Loads the pinyin library once, then builds the search texts and the
// pinyin texts in small steps so that the page never stalls; a search
// already on screen is run again when they are ready.
function schedulePinyin() {
  const build = { cancelled: false };
  pinyinBuild = build;
  const catalog = S.catalog;
  // Not before the grid is on screen: the library's 300 KB would be read
  // and run between the frames that show it.
  const painted = new Promise((resolve) =>
    typeof requestAnimationFrame === 'function'
      ? requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 0)))
      : setTimeout(resolve, 0),
  );
  const ready = painted.then(() => (build.cancelled || pinyinFn() ? undefined : loadScript('/pinyin-pro.js')));
  ready
    .then(() => {
      if (build.cancelled || !pinyinFn()) return;
      const plays = catalog.vezev;
      let i = 0;
      const step = () => {
        if (build.cancelled) return;
        const end = Math.min(plays.length, i + 150);
        for (; i < end; i++) {
          searchText(plays[i]);
          pinyinText(plays[i]);
        }
        if (i < plays.length) {
          setTimeout(step, 0);
          return;
        }
        S.pinyinReady = true;
        if (S.view.q && $('#grid')) renderGrid();
      };
      setTimeout(step, 0);
    })
    .catch(() => {});
}

// ---- the list ---------------------------------------------------------------------

function topicsList() {
  return S.catalog ? S.catalog.topics : [];
}

function tabTopics() {
  return topicsList().filter((x) => x.key !== 'must-play');
}

function categoryName(key) {
  const c = S.catalog && S.catalog.categories.find((x) => x.key === key);
  return c ? pick(c.name) : key;
}

const SORT_KEYS = { downloads: 'downloads', hearts: 'hearts', comments: 'comments' };

function sortPlays(list, sort) {
  const key = SORT_KEYS[sort];
  list.sort((a, b) => {
    if (key) {
      const d = b[key] - a[key];
      if (d) return d;
    } else if (a.publishedAt !== b.publishedAt) {
      return a.publishedAt < b.publishedAt ? 1 : -1;
    }
    return asCount(b.id) - asCount(a.id);
  });
  const kept = list.filter((p) => !p.removed);
  return kept.length === list.length ? kept : kept.concat(list.filter((p) => p.removed));
}

function filtered(view) {
  const v = view || S.view;
  const idx = S.catalog;
  if (!idx) return [];
  // The category, tab and sort change seldom; their sorted list is kept, and
  // a search filters it (filtering keeps the order).
  const key = [v.cat, v.tab, v.sort].join('\u0001');
  let base;
  if (baseListCache.key === key && baseListCache.list) {
    base = baseListCache.list;
  } else {
    let list = idx.vezev;
    const cat = v.cat || 'all';
    const topic = cat.startsWith('topic:') ? idx.topics.find((x) => x.key === cat.slice(6)) : null;
    if (topic) {
      const ids = new Set(topic.ids);
      list = list.filter((p) => ids.has(p.id));
    } else if (cat !== 'all') {
      list = list.filter((p) => p.category === cat);
    }
    const tab = v.tab && v.tab !== 'all' ? idx.topics.find((x) => x.key === v.tab) : null;
    if (tab) {
      const ids = new Set(tab.ids);
      list = list.filter((p) => ids.has(p.id));
    }
    base = sortPlays(list.slice(), v.sort);
    baseListCache = { key, list: base };
  }
  const terms = queryTerms(v.q);
  return terms.length ? base.filter((p) => matchesTerms(p, terms)) : base.slice();
}

function featuredVezev() {
  const idx = S.catalog;
  if (!idx) return [];
  const row = [];
  const seen = new Set();
  const add = (id) => {
    const p = S.byId.get(id);
    if (p && !p.removed && !seen.has(p.id)) {
      seen.add(p.id);
      row.push(p);
    }
  };
  idx.recommendations.forEach(add);
  if (row.length < 4) {
    const must = idx.topics.find((x) => x.key === 'must-play');
    if (must) must.ids.forEach(add);
  }
  return row.slice(0, 12);
}

// ---- the text renderer ---------------------------------------------------------------

function inlineMarks(s) {
  return s.replace(/`([^`]+)`/g, '<code>$1</code>').replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>');
}

function prose(text) {
  if (!text || !String(text).trim()) return '<p class="muted">' + esc(t('nothing_here')) + '</p>';
  const lines = esc(String(text).replace(/\r\n?/g, '\n')).split('\n');
  let out = '';
  let para = [];
  let list = null;
  const endPara = () => {
    if (para.length) out += '<p>' + para.map(inlineMarks).join('<br>') + '</p>';
    para = [];
  };
  const endList = () => {
    if (list) out += '<' + list.tag + '>' + list.items.map((i) => '<li>' + inlineMarks(i) + '</li>').join('') + '</' + list.tag + '>';
    list = null;
  };
  const item = (tag, text) => {
    endPara();
    if (!list || list.tag !== tag) {
      endList();
      list = { tag, items: [] };
    }
    list.items.push(text);
  };
  for (const raw of lines) {
    const line = raw.trim();
    let m;
    if (!line) {
      endPara();
      endList();
    } else if ((m = line.match(/^#{1,6}\s+(.+)$/)) || (m = line.match(/^【(.+)】$/))) {
      endPara();
      endList();
      out += '<h4>' + inlineMarks(m[1].trim()) + '</h4>';
    } else if ((m = line.match(/^(?:[-*•·]|&#39;)\s+(.+)$/))) {
      item('ul', m[1]);
    } else if ((m = line.match(/^\d+(?:[.)](?!\d)|、)\s*(.+)$/))) {
      item('ol', m[1]);
    } else {
      endList();
      para.push(line);
    }
  }
  endPara();
  endList();
  return out;
}

// A catalogue text as one plain line for cards: the marks that prose()
// turns into headings, lists, bold and code are dropped.
function summary(text) {
  return String(text || '')
    .split(/\r\n?|\n/)
    .map((l) =>
      l
        .trim()
        .replace(/^#{1,6}\s+/, '')
        .replace(/^【(.*)】$/, '$1')
        .replace(/^(?:[-*•·']\s+|\d+(?:[.)](?!\d)|、)\s*)/, '')
        .replace(/\*\*(.+?)\*\*/g, '$1')
        .replace(/`([^`]+)`/g, '$1'),
    )
    .filter(Boolean)
    .join(' ');
}

// ---- rendering helpers -------------------------------------------------------------

function applyWidths(root) {
  if (!HAS_DOM || !root) return;
  root.querySelectorAll('[data-w]').forEach((el) => {
    const w = Math.max(0, Math.min(100, Number(el.getAttribute('data-w')) || 0));
    el.style.width = w + '%';
  });
}

// Replaces an element's markup only when it changed, so that buttons under
// the pointer survive the polling redraws.
function patch(el, html) {
  if (!el) return false;
  if (el.__html === html) return false;
  el.innerHTML = html;
  el.__html = html;
  applyWidths(el);
  mountPermissionFix(el);
  return true;
}

// Hook for a "fix permission" action that a later version adds: wherever a
// port permission error is shown, the pages draw an empty element of class
// "perm-fix"; when window.permissionFixButton(container) exists, it fills
// each such element once. Without it nothing is drawn.
function mountPermissionFix(root) {
  if (!HAS_DOM || !root || typeof window === 'undefined' || typeof window.permissionFixButton !== 'function') return;
  root.querySelectorAll('.perm-fix').forEach((el) => {
    if (el.__fixMounted) return;
    el.__fixMounted = true;
    try {
      window.permissionFixButton(el);
    } catch (e) {
      // a broken add-on must not break the page
    }
  });
}

function resolveLang() {
  const s = S.server || {};
  if (s.language === 'zh' || s.language === 'en') return s.language;
  if (s.systemLanguage === 'zh' || s.systemLanguage === 'en') return s.systemLanguage;
  const nav = HAS_DOM && typeof navigator !== 'undefined' ? String(navigator.language || '') : '';
  return nav.toLowerCase().startsWith('zh') ? 'zh' : 'en';
}

const jobRunning = () => !!(S.server && ((S.server.sync && S.server.sync.running) || (S.server.flash && S.server.flash.active)));
const syncRunning = () => !!(S.server && S.server.sync && S.server.sync.running);
const hasIndex = () => !!(S.server && S.server.library && S.server.library.hasIndex);
const isNative = () => !!(S.server && S.server.native);

function disabledIf(cond) {
  return cond ? ' disabled' : '';
}

// ---- render -------------------------------------------------------------------------

let lastRenderedHash = null;

function render() {
  if (!HAS_DOM) return;
  const app = $('#app');
  if (!S.server) {
    renderConnecting(app);
    renderTopRight();
    return;
  }
  lang = resolveLang();
  document.documentElement.lang = lang === 'en' ? 'en' : 'zh-CN';
  document.title = lang === 'en' ? 'AI Velmora App Library' : 'AI Velmora 玩法社区';
  renderTopNav();
  renderTopRight();

  const r = S.route || parseRoute();
  const hashNow = location.hash;
  const keepScroll = hashNow === lastRenderedHash;
  const scrollY = window.scrollY;
  // A full render must not take the cursor out of the search field.
  const active = document.activeElement;
  const focusId = active && active.id && app.contains(active) ? active.id : '';
  const sel = focusId && typeof active.selectionStart === 'number' ? [active.selectionStart, active.selectionEnd] : null;

  let html = '';
  let page = r.name;
  if (r.name === 'settings') {
    html = renderSettings();
  } else if (r.name === 'device') {
    if (r.sub && typeof renderBleDevice === 'function') html = renderBleDevice(r.sub);
    else if (typeof renderDevice === 'function') html = renderDevice();
    else html = renderPending('nav_device');
  } else if (r.name === 'tools') {
    html = typeof renderTools === 'function' ? renderTools(r.tool) : renderPending('nav_tools');
  } else if (r.name === 'me') {
    html = typeof renderMe === 'function' ? renderMe(r.list) : renderPending('nav_me');
  } else if (!hasIndex() || !S.catalog) {
    page = 'first';
    html = syncRunning() ? renderSyncInline() : renderFirstRun();
  } else {
    page = 'library';
    html = renderLibrary();
  }
  app.className = 'page-' + page;
  app.innerHTML = html;
  app.__page = page;
  applyWidths(app);
  mountPermissionFix(app);
  if (page === 'library') afterLibraryRender();
  if (keepScroll) window.scrollTo(0, scrollY);
  else if (lastRenderedHash !== null) window.scrollTo(0, 0);
  lastRenderedHash = hashNow;
  if (focusId) {
    const el = document.getElementById(focusId);
    if (el) {
      el.focus();
      if (sel && typeof el.setSelectionRange === 'function') {
        try {
          el.setSelectionRange(sel[0], sel[1]);
        } catch (e) {
          // not a text field
        }
      }
    }
  }

  renderModal();
  if (r.name === 'settings') loadUsage();
  if (typeof watchUsb === 'function') watchUsb((r.name === 'device' && !r.sub) || r.name === 'tools');
  if (typeof bleAfterRender === 'function') bleAfterRender();
}

function renderConnecting(app) {
  if (!app) return;
  lang = resolveLang();
  const off = connection.failures > 0;
  const html =
    '<section class="center-card panel">' +
    '<img class="hero-logo" src="/logo.svg" alt="" width="56" height="56">' +
    (off
      ? '<h1>' + esc(t('offline_title')) + '</h1><p class="muted">' +
        esc(connection.stale ? t('stale_page') : t('offline_sub')) +
        '</p>' +
        (connection.stale ? '<button class="btn primary" data-action="reload">' + esc(t('reload')) + '</button>' : '<div class="spinner"></div>')
      : '<div class="spinner"></div><p class="muted">' + esc(t('connecting')) + '</p>') +
    '</section>';
  patch(app, html);
}

function renderPending(titleKey) {
  return (
    '<section class="page-narrow"><h1 class="page-title">' +
    esc(t(titleKey)) +
    '</h1><div class="panel list-panel">' +
    '<a class="row-link" href="#/settings"><span>' +
    esc(t('settings_title')) +
    '</span>' +
    ICON.right +
    '</a>' +
    '<a class="row-link" href="#/"><span>' +
    esc(t('nav_vezev')) +
    '</span>' +
    ICON.right +
    '</a></div></section>'
  );
}

function renderTopNav() {
  const nav = $('#topnav');
  if (!nav) return;
  const r = S.route || parseRoute();
  const links = [
    ['device', 'nav_device', '#/device'],
    ['library', 'nav_vezev', libraryHash()],
    ['tools', 'nav_tools', '#/tools'],
    ['me', 'nav_me', '#/me'],
  ];
  const activeName = r.name === 'settings' ? 'me' : r.name;
  patch(
    nav,
    links
      .map(
        ([name, key, href]) =>
          '<a href="' + esc(href) + '"' + (name === activeName ? ' class="active" aria-current="page"' : '') + '>' + esc(t(key)) + '</a>',
      )
      .join(''),
  );
}

function syncPercent(s) {
  if (!s.running && s.phase === 'done') return 100;
  if (s.kind === 'move' && s.bytesTotal > 0) return Math.round((100 * s.bytesDone) / s.bytesTotal);
  return s.total > 0 ? Math.round((100 * s.done) / s.total) : 0;
}

function renderTopRight() {
  if (!HAS_DOM) return;
  const el = $('#topright');
  if (!el) return;
  let html = '';
  if (connection.failures > 0 && S.server) {
    html += '<span class="pill red" role="alert">' + esc(t(connection.slow ? 'slow_pill' : 'offline_pill')) + '</span>';
  }
  const s = S.server;
  if (s) {
    const sync = s.sync || {};
    if (sync.running) {
      const pct = sync.total > 0 ? Math.round((100 * sync.done) / sync.total) : 0;
      const wait = countdown(sync.throttledUntil);
      let label;
      if (sync.kind === 'move') label = t('moving_pill');
      else if (wait) label = t('pill_wait') + ' ' + wait;
      else if (sync.phase === 'firmware') label = t('pill_firmware') + ' ' + (sync.firmwareDone || 0) + '/' + (sync.firmwareTotal || 0);
      else label = t('sync_pill') + ' ' + pct + '%';
      html +=
        '<button class="pill job ' +
        (wait ? 'amber' : 'green') +
        '" data-action="open-sync"><span>' +
        esc(label) +
        '</span><span class="pill-bar"><i data-w="' +
        (sync.kind === 'move' ? syncPercent(sync) : pct) +
        '"></i></span></button>';
    } else if (s.update && s.update.available && hasIndex()) {
      html +=
        '<button class="pill amber" data-action="start-sync">' +
        esc(t('update_available')) +
        ' · ' +
        esc(t('update_now')) +
        '</button>';
    }
    if (typeof accountButton === 'function') html += accountButton();
    html += '<button class="lang-toggle" data-action="lang-toggle">' + esc(t('lang_toggle')) + '</button>';
  }
  patch(el, html);
}

// ---- dialogs --------------------------------------------------------------------------

function canClose() {
  if (!S.modal) return true;
  if (S.modal === 'flash') return !(S.server && S.server.flash && S.server.flash.active);
  const d = DIALOGS[S.modal];
  if (d && typeof d.canClose === 'function') return !!d.canClose();
  return true;
}

function modalTitle() {
  switch (S.modal) {
    case 'sync':
      return S.server && S.server.sync && S.server.sync.kind === 'move' ? t('move_title') : t('sync_title');
    case 'flash':
      return typeof flashTitle === 'function' ? flashTitle() : t('flash_title');
    case 'move':
      return t('move_title');
    default: {
      const d = DIALOGS[S.modal];
      return d && typeof d.title === 'function' ? d.title() : '';
    }
  }
}

function renderModal() {
  if (!HAS_DOM) return;
  const root = $('#modal-root');
  if (!root) return;
  if (!S.modal) {
    root.__modal = null;
    const r = S.route || {};
    if (S.detail.slug && r.name === 'library' && S.catalog) {
      const html = renderDetail();
      root.innerHTML = html;
      root.__html = html;
      document.body.classList.toggle('modal-open', !!html);
      applyWidths(root);
    } else {
      root.innerHTML = '';
      root.__html = '';
      document.body.classList.remove('modal-open');
    }
    return;
  }
  const d = DIALOGS[S.modal];
  const closable = canClose();
  if (root.__modal === S.modal && $('#modal-body')) {
    // The dialog already open is drawn again in place: built anew, it
    // would play its opening animation on every full render.
    root.__closable = closable;
    $('#modal-head').innerHTML = modalHead(closable);
    updateModal();
    return;
  }
  root.__modal = S.modal;
  root.innerHTML =
    '<div class="overlay"><div class="dialog' +
    (d && d.wide ? ' wide' : '') +
    '" role="dialog" aria-modal="true" aria-labelledby="modal-title">' +
    '<div class="dialog-head" id="modal-head">' +
    modalHead(closable) +
    '</div><div class="dialog-body" id="modal-body"></div></div></div>';
  root.__html = null;
  root.__closable = closable;
  document.body.classList.add('modal-open');
  updateModal();
}

function modalHead(closable) {
  return (
    '<h2 id="modal-title">' +
    esc(modalTitle()) +
    '</h2>' +
    (closable ? '<button class="icon-btn" data-action="close-modal" aria-label="' + esc(t('close')) + '">' + ICON.close + '</button>' : '')
  );
}

function updateModal() {
  if (!HAS_DOM || !S.modal) return;
  const body = $('#modal-body');
  if (!body) return;
  const root = $('#modal-root');
  // A log that is open stays open, and stays at its end when it was there.
  const log = body.querySelector('details.log');
  const logOpen = log ? log.open : false;
  const pre = log ? log.querySelector('pre') : null;
  const atEnd = pre ? pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4 : true;
  const scrollTop = pre ? pre.scrollTop : 0;
  const typing = typedField(body);

  switch (S.modal) {
    case 'sync':
      patchParts(body, syncParts(false));
      break;
    case 'move':
      patch(body, moveBody());
      break;
    case 'flash':
      patchParts(body, flashParts());
      break;
    default: {
      const d = DIALOGS[S.modal];
      if (d && typeof d.body === 'function') {
        const html = d.body();
        if (typeof html === 'string') patch(body, html);
      }
    }
  }
  restoreTypedField(body, typing);
  const newLog = body.querySelector('details.log');
  if (newLog && log) {
    newLog.open = logOpen;
    const p = newLog.querySelector('pre');
    if (p) p.scrollTop = atEnd ? p.scrollHeight : scrollTop;
  }
  const closable = canClose();
  if (root && closable !== root.__closable) {
    root.__closable = closable;
    const head = $('#modal-head');
    if (head) head.innerHTML = modalHead(closable);
  }
}

// Body parts that are patched one by one: the buttons are left alone while
// only the figures above them change.
function patchParts(container, parts) {
  const names = Object.keys(parts);
  const have = Array.from(container.children).map((c) => c.getAttribute('data-part'));
  if (have.join(',') !== names.join(',')) {
    container.innerHTML = names.map((n) => '<div data-part="' + n + '"></div>').join('');
    container.__html = null;
  }
  names.forEach((n, i) => patch(container.children[i], parts[n]));
}

// A text field being typed into survives a redraw of its dialog: its text,
// focus and selection are carried over to the field of the same id.
function typedField(root) {
  const el = document.activeElement;
  if (!el || !el.id || el.tagName !== 'INPUT' || !root.contains(el)) return null;
  return { id: el.id, node: el, value: el.value, sel: [el.selectionStart, el.selectionEnd] };
}

function restoreTypedField(root, typed) {
  if (!typed) return;
  const el = document.getElementById(typed.id);
  if (!el || el === typed.node || !root.contains(el)) return;
  el.value = typed.value;
  el.focus();
  try {
    el.setSelectionRange(typed.sel[0], typed.sel[1]);
  } catch (e) {
    // not a text field
  }
}

function closeModal() {
  if (!S.modal) return true;
  if (!canClose()) return false;
  if (S.modal === 'flash') {
    if (typeof stopPortScan === 'function') stopPortScan();
    api('flash/reset', {}).catch(() => {});
  }
  S.modal = null;
  renderModal();
  return true;
}

// ---- sync dialog and inline card ------------------------------------------------------

function syncTitle(s) {
  if (s.running) return s.kind === 'move' ? t('move_title') : t('sync_running');
  if (s.phase === 'done') return t('sync_done');
  if (s.phase === 'failed') return t('sync_failed');
  if (s.phase === 'cancelled') return t('sync_cancelled');
  return t('sync_title');
}

function syncParts(inline) {
  const s = (S.server && S.server.sync) || {};
  const move = s.kind === 'move';
  const pct = syncPercent(s);
  const ended = !s.running && ['done', 'failed', 'cancelled'].includes(s.phase);
  let info = '<div class="sync-head"><h3>' + esc(syncTitle(s)) + '</h3><span class="big-pct">' + pct + '%</span></div>';

  let phase = '';
  if (s.running) phase = t('phase_' + s.phase);
  else if (s.phase === 'done') {
    phase = t('added', s.added || 0) + ' · ' + t('updated', s.updated || 0);
    if (s.removed > 0) phase += ' · ' + t('removed_n', s.removed);
  }
  if (phase) info += '<p class="phase">' + (s.running ? '<span class="dot-live"></span>' : '') + esc(phase) + '</p>';

  info += '<div class="bar' + (s.running ? ' live' : '') + '"><i data-w="' + pct + '"></i></div>';
  const figures = move
    ? fmtBytes(s.bytesDone || 0) + ' / ' + fmtBytes(s.bytesTotal || 0)
    : (s.done || 0) + ' / ' + (s.total > 0 ? s.total : '—');
  // A finished run has no counts left to show under a full bar.
  if (s.running || !(s.phase === 'done' && !(s.total > 0))) {
    info += '<div class="bar-figures"><span>' + esc(figures) + '</span><span>' + pct + '%</span></div>';
  }

  const wait = s.running ? countdown(s.throttledUntil) : '';
  if (wait) info += '<p class="notice amber">' + esc(t('throttled', wait)) + '</p>';
  if (s.running && s.phase === 'firmware') info += '<p class="notice green">' + esc(t('browse_while')) + '</p>';

  if (move || ['catalog', 'firmware', 'done', 'cancelled', 'failed'].includes(s.phase)) {
    const fwPhase = s.phase === 'firmware' || ended;
    const stats = [
      fwPhase ? [t('firmware'), (s.firmwareDone || 0) + ' / ' + (s.firmwareTotal || 0)] : [t('done_count'), String(s.done || 0)],
      [t('failed_count'), String(s.failed || 0)],
      [t('downloaded'), fmtBytes(s.bytesDone || 0)],
      [t('speed'), s.running ? fmtBytes(s.speed || 0) + '/s' : '—'],
    ];
    info +=
      '<dl class="stats-grid">' +
      stats.map(([k, v]) => '<div><dt>' + esc(k) + '</dt><dd>' + esc(v) + '</dd></div>').join('') +
      '</dl>';
  }
  const current = Array.isArray(s.current) ? s.current.filter((c) => typeof c === 'string' && c) : [];
  if (current.length) info += '<p class="current">' + esc(current.join(' · ')) + '</p>';
  if (s.phase === 'failed') info += '<p class="notice red">' + esc(errText(s.errorCode, s.error)) + '</p>';
  const failures = Array.isArray(s.failures) ? s.failures : [];
  if (failures.length) {
    info +=
      '<ul class="failures">' +
      failures
        .slice(0, 50)
        .map(
          (f) =>
            '<li><b>' +
            esc(pick(f && f.title) || (f && f.slug) || '') +
            '</b><span>' +
            esc((f && f.error) || '') +
            '</span></li>',
        )
        .join('') +
      '</ul>';
  }

  let actions = '';
  if (s.running) {
    if (!inline) actions += '<button class="btn" data-action="close-modal">' + esc(t('run_in_bg')) + '</button>';
    actions += '<button class="btn danger" data-action="sync-stop">' + esc(t('stop')) + '</button>';
  } else if ((ended && s.failed > 0) || s.phase === 'cancelled' || s.phase === 'failed') {
    if (!inline) actions += '<button class="btn" data-action="close-modal">' + esc(t('close')) + '</button>';
    actions +=
      '<button class="btn primary" data-action="start-sync">' + esc(t(s.failed > 0 ? 'retry_failed' : 'continue_update')) + '</button>';
  } else if (!inline) {
    actions += '<button class="btn primary" data-action="close-modal">' + esc(t('done')) + '</button>';
  }
  return { info, actions: actions ? '<div class="actions">' + actions + '</div>' : '' };
}

function renderSyncInline() {
  const parts = syncParts(true);
  return (
    '<section class="center-card panel wide-card" id="sync-inline">' +
    Object.keys(parts)
      .map((k) => '<div data-part="' + k + '">' + parts[k] + '</div>')
      .join('') +
    '</section>'
  );
}

function updateSyncInline() {
  const el = $('#sync-inline');
  if (!el) return false;
  patchParts(el, syncParts(true));
  return true;
}

// ---- move question -------------------------------------------------------------------

function moveBody() {
  return (
    '<p class="question">' +
    esc(t('move_q')) +
    '</p>' +
    '<div class="path-box"><span class="label">' +
    esc(t('move_to')) +
    '</span><code>' +
    esc(S.pendingDir) +
    '</code></div>' +
    '<p class="muted">' +
    esc(t('move_no_sub')) +
    '</p>' +
    '<div class="actions"><button class="btn ghost" data-action="close-modal">' +
    esc(t('cancel')) +
    '</button><button class="btn" data-action="move-answer" data-mode="switch">' +
    esc(t('move_no')) +
    '</button><button class="btn primary" data-action="move-answer" data-mode="move">' +
    esc(t('move_yes')) +
    '</button></div>'
  );
}

// ---- first run ---------------------------------------------------------------------

function chosenDir() {
  const lib = (S.server && S.server.library) || {};
  return S.pendingDir || lib.dir || lib.defaultDir || '';
}

function folderField(id) {
  if (isNative()) {
    return (
      '<div class="path-row"><code class="path">' +
      esc(chosenDir() || '—') +
      '</code><button class="btn small" data-action="first-choose">' +
      esc(t('change')) +
      '</button></div>'
    );
  }
  return (
    '<input class="path-input" id="' +
    id +
    '" type="text" spellcheck="false" autocomplete="off" value="' +
    esc(chosenDir()) +
    '" placeholder="' +
    esc(t(platformKey('path_ph'))) +
    '">'
  );
}

function renderFirstRun() {
  const s = S.server;
  const lib = s.library || {};
  const sync = s.sync || {};
  const free = lib.free ? fmtBytes(lib.free) : t('unknown');
  return (
    '<section class="first-run panel">' +
    '<img class="hero-logo" src="/logo.svg" alt="" width="64" height="64">' +
    '<h1>' +
    esc(t('welcome_title')) +
    '</h1>' +
    '<p class="lead">' +
    esc(t('welcome_sub')) +
    '</p>' +
    '<label class="field-label" for="first-path">' +
    esc(t('folder_label')) +
    '</label>' +
    folderField('first-path') +
    '<div class="facts">' +
    '<div><b>1,200+</b><span>' +
    esc(t('fact_vezev')) +
    '</span></div>' +
    '<div><b>' +
    esc(t('about_n', '500 MB')) +
    '</b><span>' +
    esc(t('fact_size')) +
    '</span></div>' +
    '<div><b>' +
    esc(free) +
    '</b><span>' +
    esc(t('fact_free')) +
    '</span></div>' +
    '</div>' +
    (sync.phase === 'failed' ? '<p class="notice red">' + esc(errText(sync.errorCode, sync.error)) + '</p>' : '') +
    '<button class="btn primary lg block" data-action="start-update">' +
    ICON.download +
    '<span>' +
    esc(t('start_update')) +
    '</span></button>' +
    '</section>'
  );
}

// ---- settings ----------------------------------------------------------------------

let usage = null;
let usageDir = null;

function loadUsage() {
  const dir = (S.server && S.server.library && S.server.library.dir) || '';
  if (!dir) return;
  api('library/usage')
    .then((u) => {
      usage = u;
      usageDir = dir;
      const el = $('#usage-list');
      if (el) patch(el, usageList());
    })
    .catch(() => {});
}

function usageList() {
  const dir = (S.server && S.server.library && S.server.library.dir) || '';
  const u = dir && usageDir === dir ? usage : null;
  const val = (v) => (!dir ? '—' : u ? v(u) : '…');
  return [
    [t('usage'), val((x) => fmtBytes(x.bytes))],
    [t('files'), val((x) => String(asCount(x.files)))],
    [t('free'), val((x) => fmtBytes(x.free))],
  ]
    .map(([k, v]) => '<div><dt>' + esc(k) + '</dt><dd>' + esc(v) + '</dd></div>')
    .join('');
}

function settingsLibraryActions() {
  const s = S.server;
  const dir = (s.library && s.library.dir) || '';
  let html = '<button class="btn" data-action="change-dir"' + disabledIf(jobRunning()) + '>' + ICON.folder + '<span>' + esc(t('change_dir')) + '</span></button>';
  if (isNative()) {
    const key = s.platform === 'windows' ? 'reveal_win' : platformKey('reveal');
    html += '<button class="btn ghost" data-action="reveal-library"' + disabledIf(!dir) + '>' + esc(t(key)) + '</button>';
  }
  return html;
}

function settingsData() {
  const s = S.server;
  const lib = s.library || {};
  const up = s.update || {};
  const idx = !!lib.hasIndex;
  const rows = [
    [t('last_sync'), idx ? fmtTime(lib.syncedAt) : t('never')],
    [t('vezev_ready'), idx ? (lib.ready || 0) + ' / ' + (lib.vezev || 0) : '—'],
    [t('status'), idx ? t(lib.complete ? 'complete' : 'incomplete') : '—'],
  ];
  let note = '';
  if (S.checking || up.checking) note = '<span class="spinner small"></span>' + esc(t('checking'));
  else if (!isZeroTime(up.checkedAt)) {
    if (up.error) note = esc(errText('network'));
    else if (up.available) note = esc(t('banner_update', up.changes || 0));
    else note = esc(t('up_to_date'));
  }
  const busy = jobRunning();
  return (
    '<dl class="kv">' +
    rows.map(([k, v]) => '<div><dt>' + esc(k) + '</dt><dd>' + esc(v) + '</dd></div>').join('') +
    '</dl><div class="actions left"><button class="btn" data-action="check-update"' +
    disabledIf(busy || !idx || S.checking) +
    '>' +
    esc(t('check_update')) +
    '</button><button class="btn primary" data-action="start-sync"' +
    disabledIf(busy || !lib.dir) +
    '>' +
    esc(t('update_now')) +
    '</button></div>' +
    (note ? '<p class="status-note' + (up.available && !S.checking && !up.checking ? ' amber' : '') + '">' + note + '</p>' : '')
  );
}

function renderSettings() {
  const s = S.server;
  const lib = s.library || {};
  const folder = isNative()
    ? '<code class="path">' + esc(lib.dir || '—') + '</code>'
    : '<input class="path-input" id="lib-path" type="text" spellcheck="false" autocomplete="off" value="' +
      esc(lib.dir || '') +
      '" placeholder="' +
      esc(t(platformKey('path_ph'))) +
      '">';
  const langs = [
    ['auto', t('lang_auto')],
    ['zh', '中文'],
    ['en', 'English'],
  ];
  const advanced = S.advanced && typeof batchPanel === 'function' ? batchPanel() : '';
  return (
    '<section class="page-narrow settings">' +
    '<a class="back" href="#/me">‹ ' +
    esc(t('nav_me')) +
    '</a>' +
    '<h1 class="page-title">' +
    esc(t('settings_title')) +
    '</h1>' +
    '<div class="panel"><h2>' +
    esc(t('s_library')) +
    '</h2><p class="muted">' +
    esc(t('s_library_sub')) +
    '</p>' +
    folder +
    '<dl class="kv three" id="usage-list">' +
    usageList() +
    '</dl><div class="actions left" id="lib-actions">' +
    settingsLibraryActions() +
    '</div></div>' +
    '<div class="panel"><h2>' +
    esc(t('s_data')) +
    '</h2><p class="muted">' +
    esc(t('s_data_sub')) +
    '</p><div id="data-panel">' +
    settingsData() +
    '</div></div>' +
    '<div class="panel"><h2>' +
    esc(t('s_language')) +
    '</h2><div class="seg" role="radiogroup">' +
    langs
      .map(
        ([v, label]) =>
          '<button role="radio" aria-checked="' +
          (s.language === v) +
          '" class="' +
          (s.language === v ? 'on' : '') +
          '" data-action="set-lang" data-lang="' +
          v +
          '">' +
          esc(label) +
          '</button>',
      )
      .join('') +
    '</div></div>' +
    (advanced ? '<div class="panel" id="batch-panel">' + advanced + '</div>' : '') +
    '<div class="panel"><h2>' +
    esc(t('s_about')) +
    '</h2><dl class="kv">' +
    '<div><dt>' +
    esc(t('version')) +
    '</dt><dd><button class="plain" data-action="version-tap" id="version-tap">' +
    esc(s.version || PAGE_VERSION) +
    '</button></dd></div>' +
    '<div><dt>' +
    esc(t('worker')) +
    '</dt><dd>' +
    esc(t(s.worker ? 'worker_ok' : 'worker_missing')) +
    '</dd></div>' +
    '<div><dt>' +
    esc(t('source')) +
    '</dt><dd>' +
    esc(SOURCE_HOST) +
    '</dd></div></dl></div>' +
    '</section>'
  );
}

function updateSettings() {
  if (!$('#data-panel')) return;
  patch($('#data-panel'), settingsData());
  patch($('#lib-actions'), settingsLibraryActions());
  patch($('#usage-list'), usageList());
}

// Five taps on the version within 3 s switch the hidden settings. Returns
// the taps to keep and whether this tap switched.
function versionTap(taps, now) {
  const kept = taps.filter((x) => now - x < 3000).concat([now]);
  return kept.length >= 5 ? { taps: [], toggled: true } : { taps: kept, toggled: false };
}

// ---- library page ------------------------------------------------------------------

function renderLibrary() {
  cardCache = new Map();
  const idx = S.catalog;
  const v = S.view;
  const live = idx.vezev.filter((p) => !p.removed).length;
  const topics = idx.topics;

  let side = '<aside class="side"><h3>' + esc(t('sidebar_title')) + '</h3><ul>';
  const entry = (value, icon, name, count) =>
    '<li><button class="side-item' +
    (v.cat === value ? ' on' : '') +
    '" data-action="cat" data-cat="' +
    esc(value) +
    '"><span class="side-icon">' +
    esc(icon) +
    '</span><span class="side-name">' +
    esc(name) +
    '</span><span class="side-count">' +
    esc(fmtNum(count)) +
    '</span></button></li>';
  side += entry('all', '◎', t('all_vezev'), live);
  for (const c of idx.categories) side += entry(asString(c.key), asString(c.icon), pick(c.name), asCount(c.count));
  side += '</ul>';
  if (topics.length) {
    side += '<h3>' + esc(t('topics')) + '</h3><ul>';
    for (const x of topics) side += entry('topic:' + x.key, x.key === 'must-play' ? '★' : '#', pick(x.name) || x.key, x.ids.length);
    side += '</ul>';
  }
  side += '</aside>';

  let main = '<section class="lib-main"><div id="lib-banner">' + libraryBanner() + '</div>';
  main +=
    '<div class="hero"><h1>' +
    esc(t('hero_title')) +
    '<span class="hero-count">' +
    esc(t('hero_count', live)) +
    '</span></h1><p>' +
    esc(t('hero_sub')) +
    '</p></div>';

  if (v.cat === 'all' && v.tab === 'all') {
    const row = featuredVezev();
    if (row.length) {
      main +=
        '<div class="featured' +
        (queryTerms(v.q).length ? ' hidden' : '') +
        '" id="featured"><div class="featured-head"><div><span class="kicker">' +
        esc(t('featured_kicker')) +
        '</span><h2>' +
        esc(t('featured')) +
        '</h2></div><div class="rail-btns"><button class="round" data-action="rail" data-dir="-1" aria-label="' +
        esc(t('prev')) +
        '">' +
        ICON.left +
        '</button><button class="round" data-action="rail" data-dir="1" aria-label="' +
        esc(t('next')) +
        '">' +
        ICON.right +
        '</button></div></div><div class="rail" id="rail">' +
        row.map(renderFeatureCard).join('') +
        '</div></div>';
    }
  }

  const tabs = tabTopics();
  if (tabs.length) {
    main +=
      '<div class="tabs" role="tablist">' +
      '<button role="tab" class="tab' +
      (v.tab === 'all' ? ' on' : '') +
      '" data-action="tab" data-tab="all">' +
      esc(t('tab_all')) +
      '</button>' +
      tabs
        .map(
          (x) =>
            '<button role="tab" class="tab' +
            (v.tab === x.key ? ' on' : '') +
            '" data-action="tab" data-tab="' +
            esc(x.key) +
            '">' +
            esc(pick(x.name) || x.key) +
            '<span class="tab-count">' +
            x.ids.length +
            '</span></button>',
        )
        .join('') +
      '</div>';
  }

  const sorts = ['newest', 'downloads', 'hearts', 'comments'];
  main +=
    '<div class="filters"><label class="search">' +
    ICON.search +
    '<input id="search" type="search" autocomplete="off" spellcheck="false" placeholder="' +
    esc(t('search_ph')) +
    '" value="' +
    esc(v.q) +
    '" aria-label="' +
    esc(t('search_ph')) +
    '"><kbd>' +
    esc(t(platformKey('search_key'))) +
    '</kbd></label><div class="seg sort">' +
    sorts
      .map(
        (k) =>
          '<button class="' +
          (v.sort === k ? 'on' : '') +
          '" data-action="sort" data-sort="' +
          k +
          '">' +
          esc(t('sort_' + k)) +
          '</button>',
      )
      .join('') +
    '</div></div>';
  main += '<p class="results" id="results-line"></p><div class="grid" id="grid"></div></section>';
  return '<div class="library">' + side + main + '</div>';
}

function libraryBanner() {
  const s = S.server;
  const sync = s.sync || {};
  const up = s.update || {};
  const lib = s.library || {};
  if (sync.running && sync.phase === 'firmware') {
    return bannerHTML('green', t('browse_while'), 'open-sync', t('view_progress'));
  }
  if (jobRunning()) return '';
  if (up.available) return bannerHTML('amber', t('banner_update', up.changes || 0), 'start-sync', t('update_now'));
  if (lib.hasIndex && lib.complete === false) return bannerHTML('amber', t('banner_incomplete'), 'start-sync', t('continue_update'));
  return '';
}

function bannerHTML(tone, text, action, label) {
  return (
    '<div class="banner ' +
    tone +
    '"><span>' +
    esc(text) +
    '</span><button class="btn small ' +
    (tone === 'green' ? '' : 'primary') +
    '" data-action="' +
    action +
    '">' +
    esc(label) +
    '</button></div>'
  );
}

function afterLibraryRender() {
  renderGrid();
}

let sentinelObserver = null;
let firstGridMarked = false;
// Card elements by play; dropped whenever the library page is drawn anew.
let cardCache = new Map();
// The element at the end of a longer list that asks for the next cards.
let sentinelNode = null;

function renderGrid() {
  const grid = $('#grid');
  if (!grid) return;
  const list = filtered();
  const line = $('#results-line');
  const v = S.view;
  const active = v.cat !== 'all' || v.tab !== 'all' || queryTerms(v.q).length > 0 || v.sort !== 'newest';
  if (line) {
    line.textContent = active ? t('results', list.length) : '';
    line.hidden = !active;
  }
  const featured = $('#featured');
  if (featured) featured.classList.toggle('hidden', queryTerms(v.q).length > 0);
  if (!list.length) {
    grid.innerHTML =
      '<div class="empty"><div class="empty-icon">' +
      ICON.search +
      '</div><h3>' +
      esc(t('empty_title')) +
      '</h3><p class="muted">' +
      esc(t('empty_sub')) +
      '</p></div>';
    return;
  }
  const shown = list.slice(0, S.limit);
  if (!firstGridMarked && HAS_DOM && typeof performance === 'object' && performance.mark) {
    // The first grid on screen, for the page benchmark: marked once the
    // frame that shows it has been painted.
    firstGridMarked = true;
    requestAnimationFrame(() => requestAnimationFrame(() => performance.mark('zedad-first-grid')));
  }
  // Cards are made once per play and reused, so a keystroke only moves
  // nodes that already exist (and their pictures stay loaded).
  const missing = shown.filter((p) => !cardCache.has(p));
  if (missing.length) {
    const tpl = document.createElement('template');
    tpl.innerHTML = missing.map(renderCard).join('');
    const made = tpl.content.children;
    missing.forEach((p, i) => cardCache.set(p, made[i]));
  }
  const nodes = shown.map((p) => cardCache.get(p));
  if (list.length > shown.length) {
    if (!sentinelNode) {
      sentinelNode = document.createElement('div');
      sentinelNode.className = 'sentinel';
      sentinelNode.id = 'sentinel';
      sentinelNode.setAttribute('aria-hidden', 'true');
    }
    nodes.push(sentinelNode);
  }
  // A keystroke that leaves the shown cards as they are leaves the grid
  // alone, so nothing is laid out again.
  const kids = grid.children;
  let same = kids.length === nodes.length;
  for (let i = 0; same && i < nodes.length; i++) same = kids[i] === nodes[i];
  if (!same) grid.replaceChildren(...nodes);
  watchSentinel();
}

function watchSentinel() {
  const el = $('#sentinel');
  if (!el || typeof IntersectionObserver !== 'function') return;
  if (!sentinelObserver) {
    sentinelObserver = new IntersectionObserver(
      (entries) => {
        if (!entries.some((e) => e.isIntersecting)) return;
        sentinelObserver.disconnect();
        S.limit += 60;
        renderGrid();
      },
      { rootMargin: '600px 0px' },
    );
  }
  sentinelObserver.disconnect();
  sentinelObserver.observe(el);
}

function pictureOf(p) {
  return p.thumb || p.cover || '';
}

function stat(icon, n) {
  return '<span class="stat">' + icon + esc(fmtNum(n)) + '</span>';
}

function renderCard(p) {
  const pic = pictureOf(p);
  const upd = updatedLabel(p);
  return (
    '<article class="card' +
    (p.removed ? ' is-removed' : '') +
    '" data-action="open-play" data-slug="' +
    esc(p.slug) +
    '" tabindex="0">' +
    '<div class="thumb">' +
    (pic ? '<img loading="lazy" decoding="async" src="' + esc(media(pic)) + '" alt="">' : '') +
    '</div><div class="card-body"><div class="card-top">' +
    (p.removed ? '<span class="chip red">' + esc(t('removed')) + '</span>' : '<span class="chip">' + esc(categoryName(p.category)) + '</span>') +
    (upd ? '<span class="upd">↻ ' + esc(upd) + '</span>' : '') +
    '</div>' +
    (p.author.name ? '<div class="dev">' + esc(t('developer')) + ' <b>' + esc(p.author.name) + '</b></div>' : '') +
    '<h3 class="card-title">' +
    esc(pick(p.title)) +
    '</h3><p class="card-desc">' +
    esc(summary(pick(p.description))) +
    '</p><div class="card-foot"><div class="stats">' +
    stat(ICON.download, p.downloads) +
    stat(ICON.heart, p.hearts) +
    stat(ICON.bookmark, p.favorites) +
    '</div>' +
    installButton(p, false) +
    '</div></div></article>'
  );
}

function renderFeatureCard(p) {
  const pic = p.cover || p.thumb || '';
  return (
    '<article class="feature" data-action="open-play" data-slug="' +
    esc(p.slug) +
    '" tabindex="0"><div class="feature-pic">' +
    (pic ? '<img loading="lazy" decoding="async" src="' + esc(media(pic)) + '" alt="">' : '') +
    '<span class="badge">' +
    esc(t('featured_badge')) +
    '</span></div><div class="feature-body"><h3>' +
    esc(pick(p.title)) +
    '</h3><div class="dev">' +
    esc([p.author.name, categoryName(p.category)].filter(Boolean).join(' · ')) +
    '</div><p class="card-desc">' +
    esc(summary(pick(p.description))) +
    '</p>' +
    installButton(p, false) +
    '</div></article>'
  );
}

function installButton(play, large) {
  const slug = esc(play.slug);
  const size = large ? ' lg' : '';
  if (!play.ready && !play.downloadable) {
    return '<button class="btn install off' + size + '" disabled data-install="' + slug + '">' + esc(t('no_fw_btn')) + '</button>';
  }
  return (
    '<button class="btn install ' +
    (play.ready ? 'ready' : 'primary') +
    size +
    '" data-action="flash" data-slug="' +
    slug +
    '" data-install="' +
    slug +
    '"' +
    (play.ready ? '' : ' title="' + esc(t('not_ready')) + '"') +
    '>' +
    ICON.download +
    '<span>' +
    esc(t(large ? 'flash_device' : 'install')) +
    '</span></button>'
  );
}

async function refreshReady() {
  let r;
  try {
    r = await api('ready');
  } catch (e) {
    return;
  }
  applyReady(r && Array.isArray(r.slugs) ? r.slugs : []);
}

// Marks plays ready and turns their install buttons on every screen.
function applyReady(slugs) {
  const changed = new Set();
  for (const slug of slugs) {
    const p = S.bySlug.get(slug);
    if (p && !p.ready) {
      p.ready = true;
      changed.add(slug);
      cardCache.delete(p);
    }
  }
  if (!changed.size || !HAS_DOM) return;
  document.querySelectorAll('[data-install]').forEach((el) => {
    const slug = el.getAttribute('data-install');
    if (!changed.has(slug)) return;
    el.outerHTML = installButton(S.bySlug.get(slug), el.classList.contains('lg'));
  });
}

// ---- play detail -------------------------------------------------------------------

function detailPictures(p) {
  if (p.gallery.length) return p.gallery;
  if (p.cover) return [p.cover];
  if (p.thumb) return [p.thumb];
  return [];
}

function detailGallery(p) {
  const pics = detailPictures(p);
  if (!pics.length) return '<div class="stage empty-stage"><img src="/logo.svg" alt="" width="64" height="64"></div>';
  const i = Math.min(Math.max(0, S.detail.img | 0), pics.length - 1);
  S.detail.img = i;
  const many = pics.length > 1;
  let html = '<div class="stage"><img src="' + esc(media(pics[i])) + '" alt="">';
  if (many) {
    html +=
      '<button class="round nav prev" data-action="img" data-img="' +
      ((i - 1 + pics.length) % pics.length) +
      '" aria-label="' +
      esc(t('prev')) +
      '">' +
      ICON.left +
      '</button><button class="round nav next" data-action="img" data-img="' +
      ((i + 1) % pics.length) +
      '" aria-label="' +
      esc(t('next')) +
      '">' +
      ICON.right +
      '</button><span class="counter">' +
      (i + 1) +
      ' / ' +
      pics.length +
      '</span>';
  }
  html += '</div>';
  if (many) {
    html +=
      '<div class="thumbs">' +
      pics
        .map(
          (src, n) =>
            '<button class="thumb-btn' +
            (n === i ? ' on' : '') +
            '" data-action="img" data-img="' +
            n +
            '"><img loading="lazy" src="' +
            esc(media(src)) +
            '" alt=""></button>',
        )
        .join('') +
      '</div>';
  }
  return html;
}

function detailTabs(p) {
  const tabs = [
    ['intro', t('tab_intro')],
    ['usage', t('tab_usage')],
    ['changelog', t('tab_changelog')],
    ['comments', t('tab_comments') + (p.comments > 0 ? ' ' + fmtNum(p.comments) : '')],
  ];
  const cur = S.detail.tab;
  let body;
  if (cur === 'comments') body = typeof commentsBody === 'function' ? commentsBody(p) : prose('');
  else body = prose(pick(cur === 'usage' ? p.instructions : cur === 'changelog' ? p.changelog : p.description));
  return (
    '<div class="tabs small" role="tablist">' +
    tabs
      .map(
        ([k, label]) =>
          '<button role="tab" class="tab' + (cur === k ? ' on' : '') + '" data-action="detail-tab" data-tab="' + k + '">' + esc(label) + '</button>',
      )
      .join('') +
    '</div><div class="prose">' +
    body +
    '</div>'
  );
}

function renderDetail() {
  const p = S.bySlug.get(S.detail.slug);
  if (!p) return '';
  const s = S.server || {};
  const avatar = p.author.avatar
    ? '<img class="avatar" src="' + esc(media(p.author.avatar)) + '" alt="">'
    : '<span class="avatar empty"></span>';
  const hint = p.removed ? t('removed_note') : p.ready ? t('flash_hint') : t('no_firmware');
  const sha = p.firmware.sha256 ? 'SHA-256 ' + p.firmware.sha256.slice(0, 16) + '…' : '';
  const fwLine = [t('firmware') + ' · ' + fmtBytes(p.firmware.size), sha, categoryName(p.category)].filter(Boolean).join(' · ');
  const folderKey = s.platform === 'windows' ? 'open_folder_win' : platformKey('open_folder');
  return (
    '<div class="overlay" data-action="overlay"><div class="dialog wide detail" role="dialog" aria-modal="true" aria-labelledby="detail-title-h">' +
    '<div class="dialog-head"><h2 id="detail-title-h">' +
    esc(t('detail_title')) +
    '</h2><button class="icon-btn" data-action="close-detail" aria-label="' +
    esc(t('close')) +
    '">' +
    ICON.close +
    '</button></div><div class="detail-grid"><div class="detail-left"><div class="author">' +
    avatar +
    '<span>' +
    esc(p.author.name) +
    '</span></div><div id="detail-gallery">' +
    detailGallery(p) +
    '</div></div><div class="detail-right"><h1 class="detail-title">' +
    esc(pick(p.title)) +
    '</h1>' +
    (p.removed ? '<span class="chip red">' + esc(t('removed')) + '</span>' : '') +
    '<div class="install-box">' +
    installButton(p, true) +
    (typeof wirelessButton === 'function' ? wirelessButton(p) : '') +
    '<button class="btn ghost" data-action="reveal-play" data-slug="' +
    esc(p.slug) +
    '">' +
    ICON.folder +
    '<span>' +
    esc(t(folderKey)) +
    '</span></button><button class="btn ghost" data-action="open-web" data-slug="' +
    esc(p.slug) +
    '"><span>' +
    esc(t('open_web')) +
    ' ↗</span></button></div><p class="hint">' +
    esc(hint) +
    '</p>' +
    (typeof engagementButtons === 'function' ? engagementButtons(p) : '') +
    '<p class="fw-line">' +
    esc(fwLine) +
    '</p><div id="detail-tabs">' +
    detailTabs(p) +
    '</div></div></div></div></div>'
  );
}

// ---- install dialog ------------------------------------------------------------------
//
// The install dialog follows one device job from the play (or, in the modes
// that tools.js adds, a firmware file or a backup) to the card: fetch the
// firmware when it is missing, pick the port and agree, then the job's
// progress and its result, all drawn from the polled snapshot.

const RESTORE_STAGES = ['preparing', 'waiting', 'connecting', 'checking', 'backup', 'writing', 'verifying', 'cardid', 'resetting'];
// How long the restore and backup jobs wait for a card to appear.
const WAIT_LIMIT_S = 150;

function deviceJob() {
  return (S.server && S.server.flash) || { stage: 'idle', logs: [] };
}

// The device job as the install dialog sees it: a flash job of the dialog's
// play (of no play, for a file or a backup) that is running or was started
// after the dialog opened. Anything else - a finished job of an earlier
// install, or a job of another kind - leaves the dialog at its first steps.
function dialogJob() {
  const job = deviceJob();
  if (job.kind !== 'flash' || !job.stage || job.stage === 'idle') return null;
  const slug = S.flash.mode === 'play' ? S.flash.slug || '' : '';
  if ((job.slug || '') !== slug) return null;
  if (!job.active && S.flash.since && Date.parse(job.startedAt) < S.flash.since) return null;
  return job;
}

// Treats the device job as idle from now on (after /api/flash/reset was
// posted, before a poll has seen it).
function forgetFinishedJob() {
  S.flash.since = Date.now();
  const job = deviceJob();
  if (S.server && !job.active) S.server.flash = { stage: 'idle', active: false, logs: [] };
}

function flashTitle() {
  if (S.flash.mode === 'file') return t('local_title');
  if (S.flash.mode === 'backup') return t('backup_write_title');
  return t('flash_title');
}

// What the dialog installs: the play's title, the file's or backup's label.
function flashSubject() {
  const f = S.flash;
  if (f.mode === 'play') {
    const p = S.bySlug.get(f.slug);
    return p ? pick(p.title) || p.slug : f.slug || '';
  }
  const label = typeof flashTargetLabel === 'function' ? flashTargetLabel() : f.label;
  return label || f.path || '';
}

function stepDots(lit) {
  let html = '<div class="step-dots" aria-hidden="true">';
  for (let i = 1; i <= 3; i++) html += '<i' + (i <= lit ? ' class="on"' : '') + '></i>';
  return html + '</div>';
}

// The dialog body in parts that are patched one by one, so that a port
// list refreshed every 2.5 s leaves the agreement box and a typed path alone.
function flashParts() {
  const f = S.flash;
  const job = dialogJob();
  const play = f.mode === 'play' ? S.bySlug.get(f.slug) : null;
  if (f.mode === 'play' && !(play && play.ready) && !job) return { dots: stepDots(1), main: fetchBody(play) };
  if (!job) {
    return { dots: stepDots(1), head: portHead(), ports: portList(), confirm: portConfirm(), actions: portActions() };
  }
  if (job.stage === 'done') return { dots: stepDots(3), main: resultBody(job) };
  if (job.stage === 'failed') return { dots: stepDots(2), main: failureBody(job) };
  return { dots: stepDots(2), main: progressBody(job) };
}

function flashBody() {
  const parts = flashParts();
  return Object.keys(parts)
    .map((k) => parts[k])
    .join('');
}

function fetchBody(play) {
  const f = S.flash;
  const fetch = (S.server && S.server.fetch) || {};
  let err = f.fetchError;
  if (!err && !f.fetchPending && fetch.slug === f.slug && fetch.errorCode) err = { code: fetch.errorCode, message: fetch.error };
  let html =
    '<h3 class="dialog-sub">' +
    esc(flashSubject()) +
    '</h3><p class="muted">' +
    esc(t('firmware') + ' · ' + fmtBytes(play ? play.firmware.size : undefined)) +
    '</p>';
  if (err) {
    const wait = err.code === 'rate_limited' && fetch.slug === f.slug ? countdown(fetch.throttledUntil) : '';
    html +=
      '<p class="notice red">' +
      esc(wait ? t('fetch_wait', wait) : errText(err.code, err.message)) +
      '</p><div class="actions"><button class="btn ghost" data-action="close-modal">' +
      esc(t('cancel')) +
      '</button><button class="btn primary" data-action="fetch-retry">' +
      esc(t('retry')) +
      '</button></div>';
    return html;
  }
  return (
    html +
    '<div class="waiting-line"><span class="spinner small"></span>' +
    esc(t(syncRunning() ? 'fetch_queue' : 'fetch_title')) +
    '</div><div class="actions"><button class="btn ghost" data-action="close-modal">' +
    esc(t('cancel')) +
    '</button></div>'
  );
}

async function requestFetch(slug) {
  S.flash.fetchError = null;
  S.flash.fetchPending = true;
  updateModal();
  try {
    await api('firmware/fetch', { slug });
    S.flash.fetchPending = false;
    await poll();
  } catch (e) {
    S.flash.fetchPending = false;
    S.flash.fetchError = { code: e.code, message: e.message };
    updateModal();
  }
}

function portHead() {
  const f = S.flash;
  const s = S.server || {};
  let html =
    f.mode === 'play'
      ? '<h3 class="dialog-sub">' + esc(flashSubject()) + '</h3>'
      : typeof flashTargetHead === 'function'
        ? flashTargetHead()
        : '';
  if (f.mode === 'play' && f.slug && f.slug === s.installer) html += '<p class="notice amber">' + esc(t('installer_warn')) + '</p>';
  return html + '<p class="step-hint">' + esc(t('step_connect')) + '</p>';
}

const hex4 = (n) => (Number(n) >>> 0).toString(16).padStart(4, '0').slice(-4);

function portList() {
  const f = S.flash;
  if (f.ports === null) return '<div class="waiting-line"><span class="spinner small"></span>' + esc(t('searching')) + '</div>';
  if (!f.ports.length) return '<p class="notice amber">' + esc(t('no_ports')) + '</p>';
  let html = f.ports.some((p) => p.recommended) ? '' : '<p class="notice amber">' + esc(t('no_velmora')) + '</p>';
  html += '<div class="port-list" role="radiogroup">';
  for (const p of f.ports) {
    const on = p.path === f.port;
    html +=
      '<label class="port-choice' +
      (on ? ' on' : '') +
      '"' +
      (p.serial ? ' title="' + esc(p.serial) + '"' : '') +
      '><input type="radio" name="flash-port" data-action="pick-port" value="' +
      esc(p.path) +
      '"' +
      (on ? ' checked' : '') +
      '><span class="port-text"><b>' +
      esc(p.recommended ? t('port_recommended') : p.label || p.path) +
      '</b><small>' +
      esc(p.path + ' · ' + hex4(p.vid) + ':' + hex4(p.pid)) +
      '</small></span>' +
      (p.recommended ? '<span class="chip green">ESP32-C3</span>' : '') +
      '</label>';
  }
  return html + '</div>';
}

function portConfirm() {
  const f = S.flash;
  return (
    '<label class="check"><input type="checkbox" data-action="flash-agree"' +
    (f.agree ? ' checked' : '') +
    '><span>' +
    esc(t(f.mode === 'backup' ? 'flash_agree_backup' : 'flash_agree')) +
    '</span></label><p class="notice amber">' +
    esc(t('flash_warn')) +
    '</p>'
  );
}

function canStartFlash() {
  const f = S.flash;
  return !!f.port && !!f.agree && !(f.mode === 'file' && isNative() && !f.path);
}

function portActions() {
  return (
    '<div class="actions"><button class="btn ghost" data-action="scan-ports">' +
    esc(t('refresh')) +
    '</button><button class="btn ghost" data-action="close-modal">' +
    esc(t('cancel')) +
    '</button><button class="btn primary" data-action="start-flash"' +
    disabledIf(!canStartFlash()) +
    '>' +
    ICON.usb +
    '<span>' +
    esc(t('start_flash')) +
    '</span></button></div>'
  );
}

// The port to choose after a scan: the chosen one while it is listed, else
// the recommended one, else the only one, else none.
function choosePort(ports, current) {
  if (current && ports.some((p) => p.path === current)) return current;
  const rec = ports.find((p) => p.recommended);
  if (rec) return rec.path;
  return ports.length === 1 ? ports[0].path : '';
}

async function scanPorts() {
  if (S.flash.scanning) return;
  S.flash.scanning = true;
  let list;
  try {
    list = await api('ports');
    S.flash.scanFailed = false;
  } catch (e) {
    list = [];
    // Once per run of failures: the scan goes on every 2.5 s.
    if (e.code === 'worker' && !S.flash.scanFailed) toast(t('err_worker'), true);
    S.flash.scanFailed = true;
  }
  S.flash.scanning = false;
  S.flash.ports = (Array.isArray(list) ? list : []).filter((p) => p && typeof p === 'object' && typeof p.path === 'string');
  S.flash.port = choosePort(S.flash.ports, S.flash.port);
  if (S.modal === 'flash') updateModal();
}

function startPortScan() {
  stopPortScan();
  S.flash.ports = null;
  if (S.modal === 'flash') updateModal();
  scanPorts();
  S.flash.scanTimer = setInterval(() => {
    if (S.modal !== 'flash' || dialogJob()) stopPortScan();
    else scanPorts();
  }, 2500);
}

function stopPortScan() {
  clearInterval(S.flash.scanTimer);
  S.flash.scanTimer = null;
}

function deviceInfo(job) {
  const rows = [
    [t('chip'), job.chip],
    [t('mac'), job.mac ? String(job.mac).toUpperCase() : ''],
    [t('flash_size'), job.flash],
  ].filter(([, v]) => v);
  if (!rows.length) return '';
  return (
    '<dl class="device-info">' + rows.map(([k, v]) => '<div><dt>' + esc(k) + '</dt><dd>' + esc(v) + '</dd></div>').join('') + '</dl>'
  );
}

// The job's log lines, folded; `open` for the views that remember it.
function logBlock(job, open) {
  const lines = Array.isArray(job && job.logs) ? job.logs : [];
  if (!lines.length) return '';
  return (
    '<details class="log"' +
    (open ? ' open' : '') +
    '><summary>' +
    esc(t('log')) +
    ' <span class="muted">' +
    lines.length +
    '</span></summary><pre>' +
    lines.map((l) => esc(String(l))).join('\n') +
    '</pre></details>'
  );
}

function cardidNote(job) {
  if (!job || !job.cardidOverwritten) return '';
  return (
    '<div class="notice amber with-action"><span>' +
    esc(t('cardid_overwritten')) +
    '</span><button class="btn small" data-action="reveal-backup">' +
    esc(t('open_backup')) +
    '</button></div>'
  );
}

// Where a port permission error is shown: an empty element that a later
// "fix permission" action fills (window.permissionFixButton, see patch()).
function permissionHook(code) {
  return code === 'port_permission' ? '<div class="perm-fix"></div>' : '';
}

function resultHead(mark, title, sub) {
  return (
    '<div class="result-head"><span class="result-mark ' +
    (mark === '✓' ? 'ok' : 'bad') +
    '">' +
    mark +
    '</span><div><h3>' +
    esc(title) +
    '</h3>' +
    (sub ? '<p class="muted">' + sub + '</p>' : '') +
    '</div></div>'
  );
}

function progressBody(job) {
  const stage = job.stage || '';
  const measured = stage === 'writing' || stage === 'verifying';
  const pct = measured ? Math.max(0, Math.min(100, job.percent | 0)) : stage === 'resetting' ? 100 : 0;
  const label = own(I18N.zh, 'stage_' + stage) ? t('stage_' + stage) : t('stage_checking');
  return (
    '<h3 class="dialog-sub">' +
    esc(flashSubject()) +
    '</h3><p class="phase"><span class="dot-live"></span>' +
    esc(label + '…') +
    '</p><div class="bar live"><i data-w="' +
    pct +
    '"></i></div><div class="bar-figures"><span>' +
    esc(job.port || S.flash.port || '') +
    '</span><span>' +
    pct +
    '%</span></div>' +
    deviceInfo(job) +
    '<p class="notice amber">' +
    esc(t('flash_warn')) +
    '</p>' +
    logBlock(job)
  );
}

function resultBody(job) {
  const subject = flashSubject();
  const sub = S.flash.mode === 'play' ? subject : subject || t('flash_done_generic');
  return (
    resultHead('✓', t('flash_done'), '<b>' + esc(sub) + '</b>' + (job.restarted ? ' · ' + esc(t('flash_done_sub')) : '')) +
    (job.restarted ? '' : '<p class="notice amber">' + esc(t('flash_done_replug')) + '</p>') +
    deviceInfo(job) +
    cardidNote(job) +
    logBlock(job) +
    '<div class="actions"><button class="btn primary" data-action="close-modal">' +
    esc(t('done')) +
    '</button></div>'
  );
}

// A flash job's failure in words: a failed write leaves a partly written
// card, which the shared "write" text (about the factory firmware) does not say.
function flashErrText(code, message) {
  if (code === 'write') return t('err_flash_write');
  return errText(code, message);
}

function failureBody(job) {
  const text = flashErrText(job.errorCode, job.error);
  return (
    resultHead('!', t('flash_failed'), esc(flashSubject())) +
    '<p class="notice red">' +
    esc(text) +
    '</p>' +
    (job.error && job.error !== text ? '<p class="detail">' + esc(job.error) + '</p>' : '') +
    permissionHook(job.errorCode) +
    deviceInfo(job) +
    cardidNote(job) +
    logBlock(job) +
    '<div class="actions spread"><button class="link" data-action="go-restore">' +
    esc(t('restore_link')) +
    ' ›</button><span class="actions-end"><button class="btn ghost" data-action="close-modal">' +
    esc(t('close')) +
    '</button><button class="btn primary" data-action="flash-retry">' +
    esc(t('retry')) +
    '</button></span></div>'
  );
}

// ---- restore and backup views -----------------------------------------------------------

function busyText(kind) {
  if (kind === 'backup') return t('r_busy_backup');
  if (kind === 'restore') return t('r_busy_restore');
  return t('r_busy_flash');
}

// The job a restore or backup view shows: the device job when it is of
// that kind, else an idle one; and the kind of another job that runs.
function restoreState(kind) {
  const job = deviceJob();
  if (job.active && job.kind !== kind) return { job: { stage: 'idle', logs: [] }, busy: job.kind || 'flash' };
  if (job.kind === kind) return { job, busy: '' };
  return { job: { stage: 'idle', logs: [] }, busy: '' };
}

const workerReady = () => !!(S.server && S.server.worker);

function restoreSteps() {
  return (
    '<ol class="steps">' +
    ['restore_step1', 'restore_step2'].map((k, i) => '<li><span class="step-n">' + (i + 1) + '</span><span>' + esc(t(k)) + '</span></li>').join('') +
    '</ol>'
  );
}

function workerNotice() {
  return workerReady() ? '' : '<p class="notice red">' + esc(t('err_worker')) + '</p>';
}

function viewHead(title, sub, extra) {
  return '<div class="view-head"><h3>' + esc(title) + '</h3>' + (sub ? '<p class="muted">' + esc(sub) + '</p>' : '') + (extra || '') + '</div>';
}

function restoreMain() {
  const { job, busy } = restoreState('restore');
  let html = restoreSteps();
  if (busy) return html + '<p class="notice amber">' + esc(busyText(busy)) + '</p>';
  const st = job.stage;
  const open = S.restore.logOpen;
  if (!st || st === 'idle' || st === 'cancelled') {
    html += st === 'cancelled' ? viewHead(t('r_cancelled'), t('r_cancelled_sub')) : viewHead(t('r_idle'), t('r_idle_sub'));
    html += workerNotice();
    if (S.restore.confirm) {
      html +=
        '<p class="notice amber">' +
        esc(t('restore_confirm')) +
        '</p><div class="actions left"><button class="btn ghost" data-action="restore-unconfirm">' +
        esc(t('cancel')) +
        '</button><button class="btn primary" data-action="restore-go"' +
        disabledIf(!workerReady()) +
        '>' +
        esc(t('restore_go')) +
        '</button></div>';
    } else {
      html +=
        '<div class="actions left"><button class="btn primary" data-action="restore-confirm"' +
        disabledIf(!workerReady()) +
        '>' +
        esc(t('restore_start')) +
        '</button></div>';
    }
    return html + logBlock(job, open);
  }
  if (st === 'done') {
    const id = job.cardid || '';
    let note = '';
    if (id === 'blank_ff' || id === 'blank_00') note = '<p class="notice amber">' + esc(t('r_blank_id')) + '</p>';
    else if (id && id !== 'keys') note = '<p class="notice amber">' + esc(t('r_unknown_id')) + '</p>';
    return (
      html +
      resultHead('✓', t('r_done'), job.restarted ? esc(t('r_done_sub')) : '') +
      (job.restarted ? '' : '<p class="notice amber">' + esc(t('r_done_replug')) + '</p>') +
      deviceInfo(job) +
      note +
      '<div class="actions left"><button class="btn" data-action="reveal-session">' +
      esc(t('open_backup')) +
      '</button><button class="btn primary" data-action="restore-reset">' +
      esc(t('restore_again')) +
      '</button></div>' +
      logBlock(job, open)
    );
  }
  if (st === 'failed') {
    const changed = job.errorCode === 'cardid_changed';
    const text = errText(job.errorCode, job.error);
    return (
      html +
      resultHead('!', t('r_failed'), '') +
      '<p class="notice red">' +
      esc(text) +
      '</p>' +
      (job.error && job.error !== text ? '<p class="detail">' + esc(job.error) + '</p>' : '') +
      permissionHook(job.errorCode) +
      deviceInfo(job) +
      (changed ? '' : '<p class="muted">' + esc(t('r_failed_sub')) + '</p>') +
      '<div class="actions left">' +
      (job.session || changed ? '<button class="btn" data-action="reveal-backup">' + esc(t('open_backup')) + '</button>' : '') +
      (changed ? '' : '<button class="btn primary" data-action="restore-retry">' + esc(t('retry')) + '</button>') +
      '</div>' +
      logBlock(job, open)
    );
  }
  return html + runningBody(job, 'restore', false);
}

function backupMain() {
  const { job, busy } = restoreState('backup');
  if (busy) return '<p class="notice amber">' + esc(busyText(busy)) + '</p>';
  const st = job.stage;
  const open = S.restore.logOpen;
  if (!st || st === 'idle' || st === 'cancelled') {
    return (
      (st === 'cancelled' ? viewHead(t('r_cancelled'), t('r_cancelled_sub')) : viewHead(t('backup_title'), t('b_idle_sub'))) +
      workerNotice() +
      '<div class="actions left"><button class="btn primary" data-action="backup-go"' +
      disabledIf(!workerReady()) +
      '>' +
      esc(t('backup_start')) +
      '</button></div>' +
      logBlock(job, open)
    );
  }
  if (st === 'done') {
    const file = job.file || job.session || '';
    const name = String(file).split(/[\\/]/).filter(Boolean).pop() || file;
    return (
      resultHead('✓', t('b_done'), esc(t('b_done_sub'))) +
      (job.restarted ? '' : '<p class="notice amber">' + esc(t('r_done_replug')) + '</p>') +
      deviceInfo(job) +
      (file ? '<p class="saved-to">' + esc(t('b_saved_to')) + ' <code title="' + esc(file) + '">' + esc(name) + '</code></p>' : '') +
      '<div class="actions left"><button class="btn" data-action="reveal-session">' +
      esc(t('open_backup')) +
      '</button><button class="btn primary" data-action="backup-again">' +
      esc(t('backup_again')) +
      '</button></div>' +
      logBlock(job, open)
    );
  }
  if (st === 'failed') {
    const text = errText(job.errorCode, job.error);
    return (
      resultHead('!', t('b_failed'), '') +
      '<p class="notice red">' +
      esc(text) +
      '</p>' +
      (job.error && job.error !== text ? '<p class="detail">' + esc(job.error) + '</p>' : '') +
      permissionHook(job.errorCode) +
      deviceInfo(job) +
      '<div class="actions left"><button class="btn primary" data-action="backup-go">' +
      esc(t('retry')) +
      '</button></div>' +
      logBlock(job, open)
    );
  }
  return runningBody(job, 'backup', false);
}

const SHOWN_STAGES = ['preparing', 'waiting', 'connecting', 'backup', 'writing', 'verifying', 'resetting'];

// The running view of a restore or a backup. The stage shown is the job's,
// with "checking" shown as "connecting" and "cardid" as "verifying".
function runningBody(job, kind, steps) {
  const label = (name) => (kind === 'backup' && own(I18N.zh, 'b_' + name) ? t('b_' + name) : t('r_' + name));
  const raw = job.stage || '';
  let shown = raw === 'checking' ? 'connecting' : raw === 'cardid' ? 'verifying' : raw;
  if (!SHOWN_STAGES.includes(shown)) shown = 'preparing';

  let sub;
  if (raw === 'waiting') {
    if (job.hint === 'multiple') sub = '<p class="muted">' + esc(t('r_multiple')) + '</p>';
    else if (job.hint === 'not_seen') sub = '<p class="notice red">' + esc(t('r_not_seen')) + '</p>';
    else sub = '<p class="muted">' + esc(t('r_replug')) + '</p>';
  } else {
    sub = '<p class="muted">' + esc(label(shown + '_sub')) + '</p>';
  }
  let waited = '';
  if (raw === 'waiting' && !isZeroTime(job.startedAt)) {
    const started = Date.parse(job.startedAt);
    if (!Number.isNaN(started)) {
      waited = '<p class="waited">' + esc(t('r_waited', Math.max(0, Math.floor((Date.now() - started) / 1000)), WAIT_LIMIT_S)) + '</p>';
    }
  }
  const sweeping = raw === 'waiting' || (kind === 'backup' && raw === 'verifying');
  const measured = raw === 'backup' || (kind === 'restore' && (raw === 'writing' || raw === 'verifying'));
  const pct = measured ? Math.max(0, Math.min(100, job.percent | 0)) : Math.round(((RESTORE_STAGES.indexOf(raw) + 1) / 9) * 100);
  const bar = sweeping ? '<div class="bar sweep"><i></i></div>' : '<div class="bar live"><i data-w="' + pct + '"></i></div>';
  const locked = kind === 'restore' && ['writing', 'verifying', 'cardid', 'resetting'].includes(raw);
  const stop = locked
    ? ''
    : '<div class="actions left"><button class="btn danger" data-action="restore-cancel"' +
      disabledIf(job.cancelling) +
      '>' +
      esc(t(job.cancelling ? 'restore_stopping' : 'restore_stop')) +
      '</button></div>';
  return (
    (steps ? restoreSteps() : '') +
    '<div class="running-head"><span class="spinner small"></span><h3>' +
    esc(label(shown)) +
    '</h3></div>' +
    sub +
    waited +
    bar +
    '<div class="bar-figures"><span>' +
    esc(job.port || '') +
    '</span><span>' +
    (measured ? pct + '%' : '') +
    '</span></div>' +
    deviceInfo(job) +
    '<p class="notice amber">' +
    esc(t(kind === 'backup' ? 'b_warn' : 'r_warn')) +
    '</p>' +
    stop +
    logBlock(job, S.restore.logOpen)
  );
}

// Redraws the restore and backup views in place (from the polling loop),
// keeping a log that was at its end at its end.
function updateRestore() {
  if (!HAS_DOM) return;
  for (const [id, fn] of [
    ['backup-main', backupMain],
    ['restore-main', restoreMain],
  ]) {
    const el = document.getElementById(id);
    if (!el) continue;
    const pre = el.querySelector('details.log pre');
    const atEnd = pre ? pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4 : true;
    const top = pre ? pre.scrollTop : 0;
    if (patch(el, fn())) {
      const p = el.querySelector('details.log pre');
      if (p) p.scrollTop = atEnd ? p.scrollHeight : top;
    }
  }
  const box = $('#restore-full');
  if (box) box.disabled = !!deviceJob().active;
  if (typeof updateTools === 'function') updateTools();
}

async function startRestore() {
  const box = HAS_DOM ? $('#restore-full') : null;
  if (box) S.restore.full = !!box.checked;
  S.restore.confirm = false;
  try {
    await api('restore/start', { fullBackup: S.restore.full });
  } catch (e) {
    showError(e);
  }
  await poll(true);
}

async function resetJob() {
  try {
    await api('flash/reset', {});
  } catch (e) {
    // a running job is not reset; the next poll shows it
  }
}

async function revealTarget(target) {
  try {
    await api('reveal', { target });
  } catch (e) {
    showError(e);
  }
}

const jobActions = {
  'fetch-retry': () => requestFetch(S.flash.slug),
  'pick-port': (el) => {
    S.flash.port = el.value;
    updateModal();
  },
  'flash-agree': (el) => {
    S.flash.agree = !!el.checked;
    updateModal();
  },
  'scan-ports': () => {
    S.flash.ports = null;
    updateModal();
    scanPorts();
  },
  'start-flash': async () => {
    if (!canStartFlash()) return;
    try {
      if (typeof startFlashTarget === 'function') await startFlashTarget();
      else await api('flash/start', { slug: S.flash.slug, port: S.flash.port });
    } catch (e) {
      showError(e);
      updateModal();
      return;
    }
    await poll();
    updateModal();
  },
  'flash-retry': async () => {
    await resetJob();
    forgetFinishedJob();
    updateModal();
    startPortScan();
  },
  'go-restore': () => {
    if (deviceJob().active) return;
    closeModal();
    location.hash = '#/tools/restore';
  },
  'restore-confirm': () => {
    S.restore.confirm = true;
    updateRestore();
  },
  'restore-unconfirm': () => {
    S.restore.confirm = false;
    updateRestore();
  },
  'restore-go': () => startRestore(),
  'restore-retry': async () => {
    await resetJob();
    await startRestore();
  },
  'restore-reset': async () => {
    await resetJob();
    await poll(true);
  },
  'restore-cancel': async () => {
    try {
      await api('restore/cancel', {});
    } catch (e) {
      showError(e);
    }
    poll();
  },
  'backup-go': async () => {
    await resetJob();
    try {
      await api('firmware-backup/start', {});
    } catch (e) {
      showError(e);
    }
    await poll(true);
  },
  'backup-again': async () => {
    await resetJob();
    await poll(true);
  },
  'restore-full': (el) => {
    S.restore.full = !!el.checked;
  },
  'reveal-backup': () => revealTarget('backup'),
  'reveal-session': () => revealTarget('restore-session'),
};

// ---- a yes-or-no question -------------------------------------------------------------

let question = null;

// Asks in the page's own dialog (the pages never open the browser's). The
// texts may be functions, so that the question follows a language switch.
function ask(title, text, yesLabel, onYes) {
  question = { title, text, yesLabel, onYes };
  S.modal = 'ask';
  renderModal();
}

const textOf = (v) => String(typeof v === 'function' ? v() : v);

DIALOGS.ask = {
  title: () => (question ? textOf(question.title) : ''),
  body: () =>
    question
      ? '<p class="question">' +
        esc(textOf(question.text)) +
        '</p><div class="actions"><button class="btn ghost" data-action="close-modal">' +
        esc(t('cancel')) +
        '</button><button class="btn danger" data-action="ask-yes">' +
        esc(textOf(question.yesLabel)) +
        '</button></div>'
      : '',
};

jobActions['ask-yes'] = () => {
  const q = question;
  question = null;
  S.modal = null;
  renderModal();
  if (q && typeof q.onYes === 'function') q.onYes();
};

// ---- actions ------------------------------------------------------------------------

function setHash(hash) {
  if (location.hash === hash) applyRoute();
  else location.hash = hash;
}

const actions = {
  reload: () => location.reload(),
  'lang-toggle': () => setLanguage(lang === 'zh' ? 'en' : 'zh'),
  'set-lang': (el) => setLanguage(el.getAttribute('data-lang')),
  'open-sync': () => {
    S.modal = 'sync';
    renderModal();
  },
  'start-sync': () => startSync(),
  'sync-stop': async () => {
    try {
      await api('sync/cancel', {});
    } catch (e) {
      showError(e);
    }
    poll();
  },
  'close-modal': () => closeModal(),
  'start-update': async () => {
    const lib = (S.server && S.server.library) || {};
    const field = $('#first-path');
    const dir = field ? field.value.trim() : chosenDir();
    try {
      if (dir && dir !== (lib.dir || '')) await api('library/set', { dir, mode: 'switch' });
      S.pendingDir = '';
      await poll();
      if (hasIndex()) {
        await loadCatalog();
        render();
      } else {
        await startSync();
      }
    } catch (e) {
      showError(e);
    }
  },
  'first-choose': async () => {
    try {
      const r = await api('library/choose', {}, { timeout: 0 });
      if (r && r.dir) {
        S.pendingDir = r.dir;
        render();
      }
    } catch (e) {
      showError(e);
    }
  },
  'change-dir': async () => {
    const cur = (S.server && S.server.library && S.server.library.dir) || '';
    let dir = '';
    if (isNative()) {
      try {
        const r = await api('library/choose', {}, { timeout: 0 });
        dir = (r && r.dir) || '';
      } catch (e) {
        showError(e);
        return;
      }
    } else {
      const field = $('#lib-path');
      dir = field ? field.value.trim() : '';
    }
    if (!dir || dir === cur) return;
    S.pendingDir = dir;
    if (hasIndex()) {
      S.modal = 'move';
      renderModal();
      return;
    }
    try {
      await api('library/set', { dir, mode: 'switch' });
      toast(t('dir_changed'));
    } catch (e) {
      showError(e);
    }
    S.pendingDir = '';
    await poll(true);
  },
  'move-answer': async (el) => {
    const mode = el.getAttribute('data-mode') === 'move' ? 'move' : 'switch';
    try {
      await api('library/set', { dir: S.pendingDir, mode });
      if (mode === 'move') {
        S.modal = 'sync';
      } else {
        S.modal = null;
        toast(t('dir_changed'));
      }
    } catch (e) {
      S.modal = null;
      showError(e);
    }
    S.pendingDir = '';
    renderModal();
    await poll(true);
  },
  'reveal-library': async () => {
    try {
      await api('reveal', { target: 'library' });
    } catch (e) {
      showError(e);
    }
  },
  'check-update': async () => {
    S.checking = true;
    updateSettings();
    try {
      await api('update/check', {});
    } catch (e) {
      showError(e);
    }
    await new Promise((r) => setTimeout(r, 1200));
    S.checking = false;
    await poll();
    updateSettings();
  },
  'version-tap': () => {
    const r = versionTap(S.versionTaps, Date.now());
    S.versionTaps = r.taps;
    if (!r.toggled) return;
    S.advanced = !S.advanced;
    try {
      localStorage.setItem('vezev-advanced', S.advanced ? '1' : '0');
    } catch (e) {
      // private storage refused: the switch lasts for this page only
    }
    toast(t(S.advanced ? 'hidden_on' : 'hidden_off'));
    render();
  },
  cat: (el) => {
    const cat = el.getAttribute('data-cat') || 'all';
    setHash(libraryHash(Object.assign({}, S.view, { cat, tab: cat === S.view.cat ? S.view.tab : 'all' })));
  },
  tab: (el) => setHash(libraryHash(Object.assign({}, S.view, { tab: el.getAttribute('data-tab') || 'all' }))),
  sort: (el) => setHash(libraryHash(Object.assign({}, S.view, { sort: el.getAttribute('data-sort') || 'newest' }))),
  'open-play': (el) => {
    location.hash = '#/play/' + encodeURIComponent(el.getAttribute('data-slug') || '');
  },
  'close-detail': () => setHash(libraryHash()),
  overlay: (el, e) => {
    if (e && e.target === el) setHash(libraryHash());
  },
  img: (el) => {
    S.detail.img = Number(el.getAttribute('data-img')) || 0;
    const p = S.bySlug.get(S.detail.slug);
    const g = $('#detail-gallery');
    if (p && g) g.innerHTML = detailGallery(p);
  },
  'detail-tab': (el) => {
    S.detail.tab = el.getAttribute('data-tab') || 'intro';
    const p = S.bySlug.get(S.detail.slug);
    const box = $('#detail-tabs');
    if (p && box) box.innerHTML = detailTabs(p);
  },
  rail: (el) => {
    const rail = $('#rail');
    if (rail) rail.scrollBy({ left: (Number(el.getAttribute('data-dir')) || 1) * rail.clientWidth, behavior: 'smooth' });
  },
  'reveal-play': async (el) => {
    try {
      await api('reveal', { target: 'play', slug: el.getAttribute('data-slug') || '' });
    } catch (e) {
      showError(e);
    }
  },
  'open-web': async (el) => {
    try {
      await api('open-web', { slug: el.getAttribute('data-slug') || '' });
    } catch (e) {
      showError(e);
    }
  },
  flash: (el) => openInstall(el.getAttribute('data-slug') || ''),
};
Object.assign(actions, jobActions);

// The install dialog for a play: a missing firmware is fetched at once,
// else the ports are scanned.
function openInstall(slug) {
  const job = deviceJob();
  if (job.active && job.kind && job.kind !== 'flash') {
    toast(t('err_busy'), true);
    return;
  }
  Object.assign(S.flash, { mode: 'play', slug, path: '', label: '', port: '', agree: false, fetchError: null, fetchPending: false });
  stopPortScan();
  S.modal = 'flash';
  forgetFinishedJob();
  api('flash/reset', {})
    .catch(() => {})
    .then(() => poll());
  renderModal();
  const p = S.bySlug.get(slug);
  if (p && !p.ready) requestFetch(slug);
  else startPortScan();
}

async function setLanguage(value) {
  if (value !== 'auto' && value !== 'zh' && value !== 'en') return;
  try {
    await api('settings', { language: value });
    if (S.server) S.server.language = value;
    render();
  } catch (e) {
    showError(e);
  }
}

// ---- polling ------------------------------------------------------------------------

// The first snapshot and the index are asked for as soon as this script
// runs, while the other scripts still load; the first poll takes the
// snapshot and, when the library has an index, the index (else it is
// dropped). A failed early ask is made again the ordinary way.
const earlyAsks =
  HAS_DOM && typeof fetch === 'function'
    ? { state: api('state', undefined, { timeout: 6000 }), catalog: api('catalog', undefined, { timeout: 60000 }) }
    : { state: null, catalog: null };
if (earlyAsks.state) {
  // Looked at later; an early failure must not count as unhandled meanwhile.
  earlyAsks.state.catch(() => {});
  earlyAsks.catalog.catch(() => {});
}

const connection = { failures: 0, slow: false, stale: false };
let pollTimer = null;
let pollSeq = 0;
let pollForce = false;

function isBusy(s) {
  return !!(
    (s.sync && s.sync.running) ||
    (s.flash && s.flash.active) ||
    S.modal === 'flash' ||
    (s.batch && s.batch.running)
  );
}

async function poll(forceRender) {
  clearTimeout(pollTimer);
  pollTimer = null;
  if (forceRender) pollForce = true;
  const seq = ++pollSeq;
  const started = Date.now();
  const early = earlyAsks.state;
  earlyAsks.state = null;
  let snap;
  try {
    snap = await (early || api('state', undefined, { timeout: 6000 }));
    if (!snap || typeof snap !== 'object') throw Object.assign(new Error('bad state'), { code: 'other' });
  } catch (e) {
    earlyAsks.catalog = null;
    if (seq !== pollSeq) return;
    const first = connection.failures === 0;
    connection.failures++;
    connection.slow = e.code === 'timeout';
    connection.stale = e.status === 403;
    if (first || !S.server) render();
    pollTimer = setTimeout(poll, 3000);
    return;
  }
  if (seq !== pollSeq) return;
  connection.failures = 0;
  connection.slow = false;
  connection.stale = false;

  const prev = S.server;
  S.server = snap;
  snap.sync = snap.sync || {};
  snap.flash = snap.flash || {};
  snap.library = snap.library || {};

  let catalogChanged = false;
  const key = catalogKey(snap);
  if (!snap.library.hasIndex) earlyAsks.catalog = null;
  if (key !== S.catalogKey) {
    S.catalogKey = key;
    await loadCatalog();
    if (seq !== pollSeq && S.server !== snap) return;
    catalogChanged = true;
  }
  // The index marks what was ready when it was written; plays fetched since
  // then are in the ready set only, so a freshly loaded index needs it too.
  if (snap.ready !== S.readyVersion || catalogChanged) {
    S.readyVersion = snap.ready;
    refreshReady();
  }
  if (S.modal === 'flash' && S.flash.mode === 'play' && S.flash.slug) {
    const p = S.bySlug.get(S.flash.slug);
    const f = snap.fetch || {};
    if (p && f.slug === S.flash.slug && f.done && !p.ready) applyReady([p.slug]);
    if (p && p.ready && !S.flash.scanTimer && !S.flash.scanning && !dialogJob()) startPortScan();
  }
  if (prev && prev.flash && prev.flash.stage !== 'done' && snap.flash.stage === 'done') {
    if (typeof rememberDevice === 'function') rememberDevice(snap.flash);
    const p = snap.flash.slug ? S.bySlug.get(snap.flash.slug) : null;
    if (snap.flash.kind === 'flash' && p && typeof recordInstall === 'function') recordInstall(p);
    if ((snap.flash.kind === 'backup' || (snap.flash.kind === 'flash' && !snap.flash.slug)) && typeof BK === 'object' && BK) BK.list = null;
  }
  const syncFinished = !!(prev && prev.sync && prev.sync.running && !snap.sync.running);
  const langChanged = !!(prev && (prev.language !== snap.language || prev.systemLanguage !== snap.systemLanguage));

  if (!prev || pollForce || catalogChanged || syncFinished || langChanged) {
    pollForce = false;
    render();
  } else {
    renderTopRight();
    const r = S.route || {};
    if (r.name === 'library' && (!hasIndex() || !S.catalog)) {
      if (syncRunning() && !updateSyncInline()) render();
    } else if (r.name === 'library') {
      patch($('#lib-banner'), libraryBanner());
    } else if (r.name === 'settings') {
      updateSettings();
      if (typeof updateBatch === 'function') updateBatch();
    } else if (r.name === 'tools' && typeof updateRestore === 'function') {
      updateRestore();
    }
    if (S.modal === 'sync' || S.modal === 'flash') updateModal();
  }
  // Counted from this poll's start, so that a job's progress is seen every
  // 700 ms and not every 700 ms plus the time to ask and draw.
  const period = isBusy(snap) ? 700 : 4000;
  pollTimer = setTimeout(poll, Math.max(0, period - (Date.now() - started)));
}

// ---- listeners ----------------------------------------------------------------------

const CHANGE_ACTIONS = new Set(['pick-port', 'flash-agree', 'restore-full']);
let searchTimer = null;

// Applies a search: the hash is replaced without a history entry or a
// hash-change event, and only the grid and the result line are redrawn, so
// the field keeps its focus.
function runSearch(q) {
  S.view = Object.assign({}, S.view, { q });
  history.replaceState(null, '', libraryHash());
  S.limit = 60;
  renderGrid();
}

function onSearchInput(field) {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => runSearch(field.value), 160);
}

function isTyping(el) {
  return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.isContentEditable);
}

function boot() {
  document.addEventListener('click', (e) => {
    const el = e.target.closest('[data-action]');
    if (!el) return;
    const name = el.getAttribute('data-action');
    if (CHANGE_ACTIONS.has(name)) return;
    if (el.disabled) return;
    const fn = own(actions, name) ? actions[name] : null;
    if (typeof fn !== 'function') return;
    if (el.tagName === 'A') e.preventDefault();
    fn(el, e);
  });
  document.addEventListener('change', (e) => {
    const el = e.target.closest('[data-action]');
    if (!el) return;
    const name = el.getAttribute('data-action');
    if (CHANGE_ACTIONS.has(name) && typeof actions[name] === 'function') actions[name](el, e);
  });
  document.addEventListener('input', (e) => {
    if (e.target && e.target.id === 'search') onSearchInput(e.target);
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      if (S.modal) closeModal();
      else if (S.detail.slug) setHash(libraryHash());
      return;
    }
    const search = $('#search');
    if (search && !S.modal && !S.detail.slug) {
      const shortcut = (e.key === 'k' || e.key === 'K') && (e.ctrlKey || e.metaKey);
      if (shortcut || (e.key === '/' && !isTyping(e.target))) {
        e.preventDefault();
        search.focus();
        search.select();
        return;
      }
    }
    if ((e.key === 'Enter' || e.key === ' ') && e.target && e.target.getAttribute && e.target.getAttribute('data-action') === 'open-play') {
      e.preventDefault();
      actions['open-play'](e.target, e);
    }
  });
  document.addEventListener(
    'error',
    (e) => {
      if (e.target && e.target.tagName === 'IMG') e.target.classList.add('broken');
    },
    true,
  );
  // The restore and backup views remember whether their log is open.
  document.addEventListener(
    'toggle',
    (e) => {
      const el = e.target;
      if (el && el.matches && el.matches('#restore-main details.log, #backup-main details.log')) S.restore.logOpen = el.open;
    },
    true,
  );
  window.addEventListener('hashchange', applyRoute);
  applyRoute();
  poll(true);
}

if (HAS_DOM && typeof window !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
  else boot();
}
