/*
 * Builds the JSON objects for the library summary and for the polled state snapshot. The
 * snapshot's serializer nests the library summary's serializer and the sync and flasher managers'
 * own serializers, so each part keeps its own key names.
 */
#include "core/snapshot.h"

namespace core {

base::Json ToJson(const LibraryInfo& info) {
  base::Json j = base::Json::object();
  j["dir"] = info.Dir;
  j["defaultDir"] = info.DefaultDir;
  j["configured"] = info.Configured;
  j["hasIndex"] = info.HasIndex;
  // A zero time means never synced, so the key is left out rather than written as a zero date.
  if (!info.SyncedAt.IsZero()) j["syncedAt"] = syncer::FormatLocalTime(info.SyncedAt);
  j["complete"] = info.Complete;
  j["vezev"] = info.Vezev;
  j["ready"] = info.Ready;
  // Zero free space is omitted, so readers must treat a missing key as zero.
  if (info.Free != 0) j["free"] = info.Free;
  return j;
}

base::Json ToJson(const Snapshot& s) {
  // Built first so it can be assigned below at its place among the sorted keys.
  base::Json restore = base::Json::object();
  restore["backupDir"] = s.Restore.BackupDir;
  restore["defaultBackupDir"] = s.Restore.DefaultBackupDir;
  restore["firmware"] = s.Restore.Firmware;

  // Keys in sorted order.
  base::Json j = base::Json::object();
  j["batch"] = syncer::ToJson(s.Batch);
  // Host facts are spread across separate top-level keys ("ble", "native", "origin",
  // "systemLanguage") rather than nested.
  j["ble"] = s.Host.BLE;
  j["fetch"] = syncer::ToJson(s.Fetch);
  j["flash"] = flasher::ToJson(s.Flash);
  j["installer"] = s.Installer;
  j["language"] = s.Language;
  j["library"] = ToJson(s.Library);
  j["native"] = s.Host.Native;
  j["origin"] = s.Host.Origin;
  j["platform"] = s.Platform;
  j["ready"] = s.Ready;
  j["restore"] = restore;
  j["sync"] = syncer::ToJson(s.Sync);
  j["systemLanguage"] = s.Host.SystemLanguage;
  j["update"] = syncer::ToJson(s.Update);
  j["version"] = s.Version;
  j["worker"] = s.Worker;
  return j;
}

}  // namespace core
