// The job-site index portals.json: the saved Workday sites with their sign-in status, never a password.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/json/writer.hpp"
#include "portal/env.hpp"
#include "portal/records.hpp"

namespace ombrel::portal {

inline constexpr std::string_view kIndexFile = "portals.json";
inline constexpr std::size_t kMaxIndexRows = 500;

// The rows in file order; a missing or unreadable file, or any bad row, gives the empty list.
std::vector<PortalRow> load_index(const std::filesystem::path& data_dir);

// Writes the whole list compactly through a temporary file and a rename. A damaged index is kept aside
// before it is replaced; one that cannot be read is never replaced (the error says so).
std::expected<void, std::error_code> write_index(const std::filesystem::path& data_dir,
                                                 const std::vector<PortalRow>& rows);

// One row as a JSON object, keys in their fixed order.
void write_row(json::Writer& writer, const PortalRow& row);

// Under the index lock: applies `change` to the rows and writes them back when it reports a change. A
// write failure is logged, not returned.
void update_index(const PortalEnv& env, const std::function<bool(std::vector<PortalRow>&)>& change);

// Replaces the row of this host in place or appends it (through update_index).
void upsert_row(const PortalEnv& env, const std::string& host, const PortalRow& row);

// "2026-12-14T14:05:09Z": UTC, whole seconds.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);
std::string now_rfc3339();

}  // namespace ombrel::portal
