// The instruction the pages hand to the card's installer for an installation
// over Wi-Fi. The card fetches the firmware by itself, so the very bytes it
// will fetch are inspected here first: they must be the downloaded file, a
// valid image, and fit the space the installer leaves.
#include "base/files.h"
#include "core/core.h"
#include "firmware/recovery.h"

namespace core {

namespace {

// The plan's code for a failed inspection.
std::string wirelessCode(const base::Error& err) {
  const std::string kind = firmware::FitKindOf(err);
  if (kind == firmware::kFitChecksum) return "checksum";
  if (kind == firmware::kFitNoSpace) return "wireless_space";
  if (kind == firmware::kFitAppTooBig) return "wireless_app_big";
  return "wireless_image";
}

}  // namespace

base::Json ToJson(const WirelessPlan& plan) {
  base::Json j = base::Json::object();
  j["url"] = plan.URL;
  j["size"] = plan.Size;
  j["sha256"] = plan.SHA256;
  j["appOffset"] = plan.AppOffset;
  return j;
}

base::Result<WirelessPlan> Core::PlanWireless(const std::string& slug) {
  WirelessPlan plan;
  auto play = Play(slug);
  if (!play.ok()) return fail("other", play.error());
  const std::string dir = LibraryDir();
  auto local = syncer::LocalFirmware(dir, slug);
  if (!local) return fail("not_ready", "firmware not downloaded");
  auto url = parts_.Sync->FirmwareURL(dir, slug);
  if (!url.ok()) {
    if (url.error().Is(syncer::kErrFirmwareNotAvailable)) return fail("no_firmware", url.error());
    return fail("other", url.error());
  }
  if (url->rfind("https://", 0) != 0) {
    return fail("wireless_image", "the firmware URL is not HTTPS");
  }
  auto bytes = base::ReadFile(library::Library{dir}.FirmwarePath(slug));
  if (!bytes.ok()) return fail("not_ready", bytes.error());
  auto image = firmware::InspectRecovery(*bytes, local->first);
  if (!image.ok()) return fail(wirelessCode(image.error()), image.error());
  plan.URL = *url;
  plan.Size = local->second;
  plan.SHA256 = image->sha256;
  plan.AppOffset = image->app_offset;
  return plan;
}

}  // namespace core
