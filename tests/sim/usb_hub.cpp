/*
 * Tracks each attached card in a heap-held Slot and mirrors it onto the UsbBus. Attach plugs the
 * card and, when its config sets usb_jtag, hooks the card's on_boot so that a boot unplugs it and
 * schedules its return. Due returns are applied lazily by apply(), which List, Open and Changes
 * call first. changes_ counts every plug and unplug the hub makes.
 */
#include "sim/usb_hub.h"

namespace sim {

// Clears the hooks so that a card outliving the hub never calls onBoot on a destroyed hub.
UsbHub::~UsbHub() {
  for (auto& s : slots_) {
    if (s->card) s->card->on_boot = nullptr;
  }
}

void UsbHub::Attach(const Attachment& a, Card& card) {
  auto slot = std::make_unique<Slot>();
  slot->a = a;
  slot->card = &card;
  slot->listed = a.info.name;
  bus_.Plug(a.info, card, a.link);
  ++changes_;
  // The Slot lives on the heap, so this pointer held by on_boot stays valid when slots_ grows.
  Slot* s = slot.get();
  if (card.config().usb_jtag) {
    card.on_boot = [this, s](Mode mode) { onBoot(*s, mode); };
  }
  slots_.push_back(std::move(slot));
}

void UsbHub::Detach(Card& card) {
  for (auto& s : slots_) {
    if (s->card != &card) continue;
    if (!s->listed.empty()) {
      bus_.Unplug(s->listed);
      ++changes_;
    }
    s->listed.clear();
    s->return_at.reset();
    s->detached = true;
    card.on_boot = nullptr;
  }
}

void UsbHub::onBoot(Slot& s, Mode mode) {
  if (s.detached) return;
  // A download-mode boot without rom_drops leaves the card listed and schedules nothing.
  if (mode == Mode::kRom && !s.a.rom_drops) return;
  if (!s.listed.empty()) {
    bus_.Unplug(s.listed);
    s.listed.clear();
    ++s.drops;
    ++changes_;
  }
  // A second boot before the return moves return_at to now plus gap, and it does not count another
  // drop while the card is already off the bus.
  s.return_at = clock_.Now() + s.a.gap;
  s.return_name = (mode == Mode::kRom && !s.a.rom_name.empty()) ? s.a.rom_name : s.a.info.name;
}

void UsbHub::apply() {
  const TimePoint now = clock_.Now();
  for (auto& s : slots_) {
    // A return is applied only once the clock has reached return_at. For example, with gap 300 ms
    // and a boot at t, a List call at t+299 ms still omits the card.
    if (!s->return_at || now < *s->return_at) continue;
    UsbDeviceInfo info = s->a.info;
    info.name = s->return_name;
    bus_.Plug(info, *s->card, s->a.link);
    s->listed = info.name;
    s->return_at.reset();
    ++changes_;
  }
}

std::vector<UsbDeviceInfo> UsbHub::List() {
  apply();
  return bus_.List();
}

base::Result<std::unique_ptr<SimPort>> UsbHub::Open(const std::string& name, int baud) {
  apply();
  auto port = bus_.Open(name, baud);
  if (port.ok()) (*port)->link().faults() = next_link_faults;
  return port;
}

uint64_t UsbHub::Changes() {
  apply();
  return changes_;
}

std::optional<TimePoint> UsbHub::NextReturn() const {
  std::optional<TimePoint> next;
  for (const auto& s : slots_) {
    if (s->return_at && (!next || *s->return_at < *next)) next = s->return_at;
  }
  return next;
}

int UsbHub::drops(Card& card) const {
  for (const auto& s : slots_) {
    if (s->card == &card) return s->drops;
  }
  return 0;
}

}  // namespace sim
