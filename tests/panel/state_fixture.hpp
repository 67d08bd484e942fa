// A worker state for the panel's tests: a manual clock, a private data directory, and builders for the
// records the view shows.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/runtime/manual_clock.hpp"
#include "core/time/rfc3339.hpp"
#include "panel/view_builder.hpp"
#include "support/paired_client.hpp"
#include "support/scratch.hpp"
#include "worker/files/files.hpp"
#include "worker/state/worker_state.hpp"

namespace ombrel::panel::testing {

using namespace std::chrono_literals;

// Builds picks, résumé renditions and a whole worker state for tests of the panel's view.
// StateFixture owns the clock, the scratch directory and the state made from them. Tests change
// the state directly or through hold and put_resume, then read view, which builds a new view on
// each call from the state and the clock's present time.
inline records::PullPick pick(std::string id, std::string company, std::string title = "Engineer",
                              std::string ats = "greenhouse", std::string mode = "fill") {
  records::PullPick p;
  p.pick_id = std::move(id);
  p.job = records::PullJob{std::move(company), std::move(title), "https://jobs.example/1", std::move(ats)};
  p.mode = std::move(mode);
  return p;
}

inline records::ResumeRendition rendition(std::string id, std::string sha256, bool chosen = false) {
  records::ResumeRendition r;
  r.id = id;
  r.name = id + ".pdf";
  r.version = 1;
  r.sha256 = std::move(sha256);
  r.format = "pdf";
  r.chosen = chosen;
  return r;
}

class StateFixture {
 public:
  // Paired, the account's settings have come.
  explicit StateFixture(bool paired = true)
      : state(worker::new_state(config::Config{}, client(paired), clock, data.path())) {
    if (paired) state.intake.settings_pairing = state.api.pairing();
  }

  core::WallTime now() const { return clock.wall_now(); }
  ViewInputs inputs() const { return ViewInputs{.local_now = clock.wall_now(), .chrome_installed = false}; }
  PanelView view() const { return build_view(state, inputs()); }

  // A negative time left gives a pick whose deadline has already passed. Holding the same id again
  // replaces the earlier pick. The reference is to the entry inside the state, so a test can go on
  // to adjust its deadlines.
  worker::HeldPick& hold(const std::string& id, std::string company, std::chrono::seconds left) {
    worker::HeldPick held;
    held.pick = pick(id, std::move(company));
    held.hold_id = "hold-" + id;
    held.expires_at = now() + left;
    return state.jobs.held[id] = std::move(held);
  }

  // A file in the résumé folder; its SHA-256.
  std::string put_resume(const std::string& name, const std::string& content) {
    const auto folder = data.path() / "resumes";
    std::filesystem::create_directories(folder);
    ombrel::testing::write_text(folder / name, content);
    return *worker::file_sha256_hex(folder / name);
  }

  // The clock and the directory must stay declared before the state: members are built in this
  // order, and the state's constructor call uses both.
  core::ManualClock clock;
  ombrel::testing::ScratchDir data;
  worker::WorkerState state;

 private:
  static api::ApiClient client(bool paired) {
    return paired ? ombrel::testing::paired_client("device-token-1") : api::ApiClient{};
  }
};

}  // namespace ombrel::panel::testing
