/*
 * Keeps the job-site list as one JSON array that is read and rewritten whole. Changes made through
 * update_index hold the index lock from load to write, so none overwrites another's rows;
 * load_index and write_index take no lock themselves.
 */
#include "portal/index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "core/files/files.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"

namespace ombrel::portal {

std::vector<PortalRow> load_index(const std::filesystem::path& data_dir) {
  const auto text = core::read_file(data_dir / kIndexFile);
  if (!text) return {};
  auto rows = json::read<std::vector<PortalRow>>(*text);
  // A damaged file also reads as empty, so the next write starts from no rows; the old ones
  // survive only in the copy write_index has set aside.
  return rows ? std::move(*rows) : std::vector<PortalRow>{};
}

void write_row(json::Writer& writer, const PortalRow& row) { json::Codec<PortalRow>::write(writer, row); }

std::expected<void, std::error_code> write_index(const std::filesystem::path& data_dir,
                                                 const std::vector<PortalRow>& rows) {
  if (auto made = core::create_private_dirs(data_dir); !made) return made;
  std::string text;
  json::Writer writer(text);
  writer.begin_array();
  for (const auto& row : rows) write_row(writer, row);
  writer.end_array();
  // A damaged index is kept aside before it is replaced; one that can't be read is left alone.
  const auto sound = [](std::string_view found) {
    return json::read<std::vector<PortalRow>>(found).has_value();
  };
  return core::replace_state_file(data_dir / kIndexFile, text, sound, log::target::kPortal);
}

void update_index(const PortalEnv& env, const std::function<bool(std::vector<PortalRow>&)>& change) {
  // The lock is still held while `change` runs and is not recursive, so `change` must not call
  // update_index or upsert_row.
  const auto lock = env.locks.hold_index();
  auto rows = load_index(env.data_dir);
  if (!change(rows)) return;
  if (const auto written = write_index(env.data_dir, rows); !written) {
    log::warn(log::target::kPortal, "could not persist the job site index: {}", written.error().message());
  }
}

void upsert_row(const PortalEnv& env, const std::string& host, const PortalRow& row) {
  update_index(env, [&](std::vector<PortalRow>& rows) {
    // Matches on `host`, not on the row's own field; the two must agree, or the next call for this
    // host won't find the row and appends another.
    const auto existing =
        std::find_if(rows.begin(), rows.end(), [&](const PortalRow& r) { return r.host == host; });
    if (existing != rows.end()) {
      *existing = row;
    } else {
      rows.push_back(row);
    }
    return true;
  });
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  // Rounds down, so a fraction never moves the time forward: 14:05:09.9 stays 14:05:09.
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // tm_year counts from 1900 and tm_mon from 0: 126 and 11 print as 2026-12.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string now_rfc3339() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace ombrel::portal
