/*
 * Keeps a JSON file in the data directory in step with the devices still to be given back. Saving
 * picks devices by stage, replaces or removes the file and, once that succeeded, brings
 * `recorded_open` in line with it. Loading takes the entries one by one, adds those whose token is
 * not known yet and turns the `ended` flag back into a stage, so work cut off by a restart resumes
 * where the record left it.
 */
#include "worker/state/give_back_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/encoding/utf8.hpp"
#include "core/files/files.hpp"
#include "core/json/free_value.hpp"
#include "core/log/log.hpp"

namespace ombrel::worker {
namespace {

struct RecordFile {
  std::vector<OwedDevice> devices;

  static constexpr auto json_record() {
    return json::record("GiveBackFile", json::required("devices", &RecordFile::devices));
  }
};

// The same file read entry by entry.
struct LooseRecordFile {
  // Raw JSON values, so an entry that does not fit OwedDevice fails alone in read_record, not the
  // whole parse.
  std::vector<nlohmann::json> devices;

  static constexpr auto json_record() {
    return json::record("GiveBackFile", json::required("devices", &LooseRecordFile::devices));
  }
};

// Holds the bytes to the strict form: valid UTF-8, and every entry readable as an OwedDevice.
bool sound_file(std::string_view bytes) {
  return core::is_valid_utf8(bytes) && json::read<RecordFile>(bytes).has_value();
}

}  // namespace

void save_give_back_record(WorkerState& locked) {
  RecordFile file;
  for (const GiveBack& entry : locked.give_backs.devices) {
    // A device only found in the keychain may be the live pairing's; one gone needs nothing.
    if (entry.stage == GiveBack::Stage::Found || entry.stage == GiveBack::Stage::Gone) continue;
    file.devices.push_back(entry.device);
    // Derived from the stage, not from the stored flag. A device in Revoking is written as not
    // ended, so a restart before the backend's answer loads it as Owed and revokes it again.
    file.devices.back().ended = !entry.open();
  }
  const std::filesystem::path target = locked.data_dir / kGiveBackFile;
  std::expected<void, std::error_code> written;
  if (file.devices.empty()) {
    // Only a record goes: whatever else stands in its place is left as it is.
    std::error_code error;
    // Looks at the entry itself without following a link, so a symbolic link is not a regular
    // file: it stays in place and is reported as a failure.
    const auto status = std::filesystem::symlink_status(target, error);
    if (std::filesystem::is_regular_file(status)) {
      std::filesystem::remove(target, error);
    } else if (std::filesystem::exists(status)) {
      error = std::make_error_code(std::errc::is_a_directory);
    } else {
      error.clear();
    }
    if (error) written = std::unexpected(error);
  } else {
    written = core::create_private_dirs(locked.data_dir);
    if (written)
      written = core::replace_state_file(target, json::write(file), sound_file, log::target::kConfig);
  }
  if (written) {
    // Changed only after a successful write or removal; after a failure the list still describes
    // the last record that was written or read.
    locked.give_backs.recorded_open.clear();
    for (const OwedDevice& device : file.devices) {
      if (!device.ended) locked.give_backs.recorded_open.push_back(device.token);
    }
  } else {
    log::warn(log::target::kConfig, "could not persist {}: {}", kGiveBackFile, written.error().message());
  }
}

namespace {

std::vector<OwedDevice> read_record(const std::filesystem::path& data_dir) {
  const std::filesystem::path file = data_dir / kGiveBackFile;
  const core::ExistingFile found = core::read_existing(file);
  // No record is the ordinary case with nothing owed, so it returns without a log line.
  if (found.missing()) return {};
  if (!found.read()) {
    log::warn(log::target::kConfig, "could not read {}: {}", kGiveBackFile, found.error.message());
    return {};
  }
  std::optional<LooseRecordFile> loose;
  if (core::is_valid_utf8(found.bytes)) {
    if (auto read = json::read<LooseRecordFile>(found.bytes)) loose = std::move(*read);
  }
  std::vector<OwedDevice> devices;
  // True from the start when the whole file could not be parsed, and set later by a single bad
  // entry; either way the file is kept aside once.
  bool damaged = !loose.has_value();
  if (loose) {
    for (const nlohmann::json& value : loose->devices) {
      // Written back to text so that the entry passes through the same record rules as a typed
      // read, such as the default for `ended`.
      auto device = json::read<OwedDevice>(json::write(value));
      if (device) {
        devices.push_back(std::move(*device));
      } else {
        damaged = true;
        log::warn(log::target::kConfig, "{}: an entry that can't be read is skipped: {}", kGiveBackFile,
                  device.error());
      }
    }
  }
  // Kept aside before a new record is written over it.
  if (damaged) (void)core::keep_aside(file, log::target::kConfig);
  return devices;
}

}  // namespace

void load_give_back_record(WorkerState& locked) {
  GiveBacks& give_backs = locked.give_backs;
  for (OwedDevice& device : read_record(locked.data_dir)) {
    // The token is the identity. Entries added earlier in this loop are checked too, so a token
    // listed twice in the file is taken once, from its first entry.
    const bool known = std::ranges::any_of(
        give_backs.devices, [&](const GiveBack& entry) { return entry.device.token == device.token; });
    if (known) continue;
    // Must come before the move of `device` below, which would leave its token unspecified.
    if (!device.ended) give_backs.recorded_open.push_back(device.token);
    GiveBack entry;
    entry.stage = device.ended ? GiveBack::Stage::Ended : GiveBack::Stage::Owed;
    entry.device = std::move(device);
    entry.due = locked.clock->now();
    give_backs.devices.push_back(std::move(entry));
  }
  // A damaged record was kept aside: what could be read of it is written anew.
  if (!give_backs.devices.empty() && !std::filesystem::exists(locked.data_dir / kGiveBackFile)) {
    // Also reached when there was no record but devices were already in memory, which then get
    // written down if their stage calls for it.
    save_give_back_record(locked);
  }
}

}  // namespace ombrel::worker
