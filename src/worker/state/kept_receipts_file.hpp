// kept_receipts.json: the receipts the backend has not taken yet, so that quitting the worker (or a
// crash) never drops one. The list is written whole after every change and read at start; a receipt
// read back is due at once. Its wait and its refusal count live only in memory.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "records/pick_json.hpp"
#include "sidecar/outcome.hpp"
#include "worker/state/runner_records.hpp"

namespace ombrel::worker {

inline constexpr std::string_view kKeptReceiptsFile = "kept_receipts.json";

constexpr auto json_enum(json::tag<ReceiptKind>) {
  return json::enumeration<ReceiptKind>("ReceiptKind", {"run", "handoff"});
}

constexpr auto json_record(json::tag<KeptReceipt>) {
  using json::defaulted, json::optional, json::required;
  using R = KeptReceipt;
  return json::record("KeptReceipt", required("kind", &R::kind), required("pick", &R::pick),
                      required("body", &R::body), optional("outcome", &R::outcome),
                      optional("post_click_wall", &R::post_click_wall), defaulted("failures", &R::failures),
                      defaulted("last_error", &R::last_error), defaulted("shown", &R::shown));
}

// The kept receipts of `dir`; a missing, unreadable or damaged file reads as none.
std::vector<KeptReceipt> load_kept_receipts(const std::filesystem::path& dir);

// Writes the list whole (a damaged file is kept aside first, an unreadable one left alone); a failure is
// logged "could not persist the kept receipts: {}".
void save_kept_receipts(const std::filesystem::path& dir, const std::vector<KeptReceipt>& receipts);

}  // namespace ombrel::worker
