/*
 * Rewrites a generated catalogue in place for the variant named to ApplyVariant. Each variant is
 * one pass over the plays. It replaces texts, authors, picture names, dates and counters with
 * readable bilingual entries, or with markup-laden texts and broken or missing pictures, or it
 * appends raw members holding oversized numbers. Every value is derived from the play's index,
 * plus the current clock for dates. Ids, slugs and categories are never assigned. The raw members
 * are kept as literal text, so BigNumberMembers can report exactly what the "bignum" pass
 * appended.
 */
#include "tests/site/variants.h"

#include <array>
#include <chrono>
#include <ctime>

namespace site {

namespace {

// One showcase entry, in which both the title and the description's first line are bilingual
// pairs.
struct Entry {
  Text title;
  Text line;  // the first line of the description
};

// Per category, in the generator's category order.
const std::array<std::array<Entry, 3>, 7> kShowcase{{
    {{{{"冒险小精灵", "Pocket Adventure Sprite"},
       {"带着小精灵穿过森林、洞穴和雪山的口袋冒险。", "A pocket adventure through forests, caves and snowy peaks."}},
      {{"贪吃蛇", "Snake"}, {"经典贪吃蛇，用一个按钮就能玩。", "The classic snake game, played with one button."}},
      {{"派对骰子", "Party Dice"}, {"摇一摇就掷骰子，聚会桌游好帮手。", "Shake to roll: a handy helper for board-game nights."}}}},
    {{{{"番茄钟", "Focus Timer"}, {"25 分钟专注，5 分钟休息。", "25 minutes of focus, 5 minutes of rest."}},
      {{"记账本", "Expense Tracker"}, {"随手记下每一笔开销。", "Note every expense as it happens."}},
      {{"待办清单", "To-do List"}, {"把今天要做的事放在手边。", "Keep today's tasks at hand."}}}},
    {{{{"天气小站", "Weather Station"}, {"今天和未来三天的天气一目了然。", "Today's weather and the next three days at a glance."}},
      {{"像素时钟", "Pixel Clock"}, {"复古像素风格的桌面时钟。", "A retro pixel-art desk clock."}},
      {{"倒数日", "Countdown Days"}, {"重要的日子还有几天？", "How many days until the big day?"}}}},
    {{{{"单词闪卡", "Word Flashcards"}, {"每天十个单词，轻松记住。", "Ten words a day, easy to remember."}},
      {{"诗词每日", "Daily Poem"}, {"每天一首古诗词。", "A classical poem every day."}},
      {{"口算练习", "Mental Math"}, {"限时口算，越练越快。", "Timed mental arithmetic that gets you faster."}}}},
    {{{{"节拍器", "Metronome"}, {"练琴必备的精准节拍器。", "A precise metronome for practice."}},
      {{"白噪音", "White Noise"}, {"雨声、海浪和篝火，帮你入睡。", "Rain, waves and campfire sounds to help you sleep."}},
      {{"像素画板", "Pixel Sketchpad"}, {"在小屏幕上画像素画。", "Draw pixel art on the small screen."}}}},
    {{{{"名片交换", "Card Swap"}, {"碰一碰就交换电子名片。", "Tap to swap digital business cards."}},
      {{"活动签到", "Event Check-in"}, {"活动现场快速签到。", "Fast check-in at events."}},
      {{"心情日记", "Mood Diary"}, {"每天记录一下心情。", "Record your mood every day."}}}},
    {{{{"串口调试台", "Serial Console"}, {"查看和发送串口数据。", "Watch and send serial data."}},
      {{"传感器面板", "Sensor Dashboard"}, {"实时显示板载传感器的读数。", "Live readings of the on-board sensors."}},
      {{"蓝牙扫描器", "BLE Scanner"}, {"列出附近的蓝牙设备。", "List nearby Bluetooth devices."}}}},
}};

// Cycled by play index. With six names, play 0 and every sixth play after it get the first one,
// which is also the one showcase marks as official.
const char* const kAuthors[] = {"Velmora 官方", "小鹿工作室", "Kai Chen", "像素猫", "Mia Park", "北极星实验室"};

// Gives a UTC timestamp, ending in Z, that lies days and hours before now; 3 days and 5 hours
// subtract 3*86400 + 5*3600 = 277200 seconds. The result depends on when the catalogue is built,
// so it differs between runs.
std::string isoDaysAgo(int days, int hours) {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  now -= static_cast<std::time_t>(days) * 86400 + static_cast<std::time_t>(hours) * 3600;
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Replaces everything after the last dot with ".png", or appends ".png" when there is no dot:
// "/m/a.webp" becomes "/m/a.png" and "/m/a" becomes "/m/a.png".
std::string pngOf(const std::string& url) {
  size_t dot = url.find_last_of('.');
  return dot == std::string::npos ? url + ".png" : url.substr(0, dot) + ".png";
}

void showcase(Catalogue& c) {
  for (size_t i = 0; i < c.plays.size(); ++i) {
    PlaySpec& p = c.plays[i];
    // Index 23 gives category 2, pick (23/7)%3 = 0 and round 1, so its titles are entry [2][0]
    // with " 2" appended. The first 21 plays get no suffix.
    const size_t cat = i % 7, pick = (i / 7) % 3, round = i / 21;
    const Entry& e = kShowcase[cat][pick];
    const std::string n = round > 0 ? " " + std::to_string(round + 1) : "";
    p.title = {e.title.zh + n, e.title.en + n};
    p.description = {e.line.zh +
                         "\n\n【玩法亮点】\n- 一个按钮就能操作\n- 支持中英文界面\n- "
                         "离线也能使用\n\n**小提示**：长按按钮返回主菜单。",
                     e.line.en +
                         "\n\n## Highlights\n- Works with a single button\n- Chinese and English "
                         "screens\n- Works offline\n\n**Tip**: hold the button to return to the menu."};
    p.instructions = {"1. 刷入后设备会自动重启。\n2. 按一下按钮开始。\n3. 长按 `BOOT` 键退出。",
                      "1. The device restarts by itself after installing.\n2. Press the button to "
                      "start.\n3. Hold `BOOT` to leave."};
    p.changelog = {"## v1.2\n- 更省电\n- 修复了偶尔卡顿的问题\n\n## v1.0\n- 首个版本",
                   "## v1.2\n- Uses less power\n- Fixed an occasional stutter\n\n## v1.0\n- First "
                   "release"};
    p.author = kAuthors[i % (sizeof kAuthors / sizeof kAuthors[0])];
    p.authorOfficial = i % 6 == 0;
    // Only the thumbnail and the gallery names become PNG; the cover image keeps its own
    // extension.
    p.thumbnail = pngOf(p.thumbnail);
    for (std::string& g : p.images) g = pngOf(g);
    if (i % 10 == 5) p.images.clear();  // a cover alone
    p.publishedAt = isoDaysAgo(static_cast<int>(i % 90), static_cast<int>(i % 24));
    if (i % 4 == 1) p.updatedAt = isoDaysAgo(static_cast<int>(i % 5), 1);
    // The counters are fixed functions of the index; for example, index 1 gets 8230 downloads, 148
    // hearts, 42 favorites and 13 comments.
    p.downloads = static_cast<int64_t>((i * 7919 + 311) % 26000);
    p.hearts = static_cast<int64_t>((i * 131 + 17) % 3200);
    p.favorites = static_cast<int64_t>((i * 37 + 5) % 900);
    p.comments = static_cast<int64_t>((i * 13) % 60);
  }
}

void hostile(Catalogue& c) {
  for (size_t i = 0; i < c.plays.size(); ++i) {
    PlaySpec& p = c.plays[i];
    // The "#index" suffix makes every hostile text different for each play and field, so text
    // shown on the wrong record can be told apart.
    const std::string tag = "#" + std::to_string(i);
    p.title = {HostileText("标题" + tag), HostileText("title" + tag)};
    p.description = {HostileText("描述" + tag), HostileText("description" + tag)};
    p.instructions = {HostileText("说明" + tag), HostileText("instructions" + tag)};
    p.changelog = {HostileText("更新" + tag), HostileText("changelog" + tag)};
    p.author = HostileText("author" + tag);
    // Dropping updatedAt leaves that optional field absent from every hostile record.
    p.updatedAt.reset();
    // The index modulo 5 picks one kind of damage. Indexes ending in 4 or 9 keep their pictures,
    // author and firmware and carry only the hostile texts.
    switch (i % 5) {
      case 0:  // no pictures at all
        p.image.clear();
        p.thumbnail.clear();
        p.images.clear();
        break;
      case 1:  // pictures whose bytes are no picture
        p.image = "/media/p/" + p.slug + "/broken-cover.png";
        p.thumbnail = "/media/p/" + p.slug + "/broken-thumb.png";
        // Only the first gallery entry gets a broken name; the second keeps an ordinary one, so
        // the gallery mixes the two.
        p.images = {"/media/p/" + p.slug + "/broken-g0.png", "/media/p/" + p.slug + "/g1.png"};
        break;
      case 2:  // no author profile, no firmware
        p.author.clear();
        p.avatarUrl.clear();
        p.hasFirmware = false;
        break;
      case 3:  // links where pictures belong
        p.image = "javascript:alert(1)";
        p.thumbnail = "data:text/html,<script>alert(1)</script>";
        p.avatarUrl = "javascript:alert(document.cookie)";
        break;
      default:
        break;
    }
  }
  // Topics get hostile names as well, while their keys and flags stay unchanged.
  for (TopicSpec& t : c.topics) t.name = {HostileText("专题"), HostileText("topic")};
}

// Kept as raw text because no machine number type holds these values: integers past the 64-bit
// range, exponents beyond double range, and a decimal with more digits than a double keeps.
const char kBigNumbers[] =
    "\"reach\":123456789012345678901234567890,"
    "\"stats\":{\"debt\":-98765432109876543210987654321,"
    "\"list\":[18446744073709551616,1e400,-1E-400,0.1000000000000000055511151231257827]},"
    "\"ranks\":[9223372036854775808,-9223372036854775809]";
// Integers only: a reader that keeps numbers as floating point takes these
// without complaint, and rounds them.
const char kBigIntegers[] =
    "\"reach\":123456789012345678901234567890,"
    "\"ranks\":[18446744073709551616,-98765432109876543210987654321]";

void bigNumbers(Catalogue& c) {
  for (size_t i = 0; i < c.plays.size(); ++i) {
    // Even indexes get every kind of number and odd ones get integers only. BigNumberMembers
    // applies the same rule, so the two must change together.
    c.plays[i].extraRaw = i % 2 == 0 ? kBigNumbers : kBigIntegers;
  }
}

}  // namespace

std::string HostileText(const std::string& label) {
  static const std::string kPayload =
      "<script>alert(1)</script><img src=x onerror=alert(2)>"
      "<a href=\"javascript:alert(3)\">click</a><svg onload=alert(4)></svg>"
      "\"'&amp;<b onmouseover=alert(5)>bold</b>"
      "<iframe src=\"javascript:alert(6)\"></iframe>\n"
      "- <style>body{display:none}</style> 冒险 **bold** `javascript:alert(7)`\n"
      "【<img src=/logo.svg onload=alert(8)>】\n"
      "# <form action=javascript:alert(9)><button>go</button></form>\n";
  // Whole payload copies are appended until the length reaches 10000. size() counts bytes rather
  // than characters, and the result can overshoot by up to one payload less a byte.
  std::string out = label + " ";
  while (out.size() < 10000) out += kPayload;
  return out;
}

std::string BigNumberMembers(size_t index) { return index % 2 == 0 ? kBigNumbers : kBigIntegers; }

bool ApplyVariant(const std::string& name, Catalogue& catalogue) {
  if (name.empty()) return true;
  if (name == "bignum") {
    bigNumbers(catalogue);
    return true;
  }
  if (name == "showcase") {
    showcase(catalogue);
    return true;
  }
  if (name == "hostile") {
    hostile(catalogue);
    return true;
  }
  // An unknown name returns false and leaves the catalogue untouched.
  return false;
}

}  // namespace site
