// One entry of the held-pick cache: the pick behind an open server hold, kept so the hold can be
// matched to its pick after a restart.
#pragma once

#include "core/json/record.hpp"
#include "records/pick.hpp"
#include "records/pick_json.hpp"

namespace ombrel::records {

struct CachedHold {
  PullPick pick;
  bool operator==(const CachedHold&) const = default;
};

constexpr auto json_record(json::tag<CachedHold>) {
  return json::record("CachedHold", json::required("pick", &CachedHold::pick));
}

}  // namespace ombrel::records
