/*
 * Reads and writes the kept receipts as one JSON list. Loading and saving judge a file by the same
 * two tests, valid UTF-8 and a successful parse, so both agree on which file is damaged. Neither
 * reports a failure to its caller.
 */
#include "worker/state/kept_receipts_file.hpp"

#include "core/encoding/utf8.hpp"
#include "core/files/files.hpp"
#include "core/log/log.hpp"

namespace ombrel::worker {
namespace {

std::expected<std::vector<KeptReceipt>, json::Error> parse(std::string_view text) {
  return json::read<std::vector<KeptReceipt>>(text);
}

}  // namespace

std::vector<KeptReceipt> load_kept_receipts(const std::filesystem::path& dir) {
  const auto bytes = core::read_file(dir / kKeptReceiptsFile);
  if (!bytes || !core::is_valid_utf8(*bytes)) return {};
  // One parse error empties the whole result; no partial list is returned.
  return parse(*bytes).value_or(std::vector<KeptReceipt>{});
}

void save_kept_receipts(const std::filesystem::path& dir, const std::vector<KeptReceipt>& receipts) {
  const auto sound = [](std::string_view bytes) {
    return core::is_valid_utf8(bytes) && parse(bytes).has_value();
  };
  // Without the directory the write is not attempted.
  if (auto made = core::create_private_dirs(dir); !made) {
    log::warn(log::target::kConfig, "could not persist the kept receipts: {}", made.error().message());
    return;
  }
  if (auto written = core::replace_state_file(dir / kKeptReceiptsFile, json::write(receipts), sound,
                                              log::target::kConfig);
      !written) {
    log::warn(log::target::kConfig, "could not persist the kept receipts: {}", written.error().message());
  }
}

}  // namespace ombrel::worker
