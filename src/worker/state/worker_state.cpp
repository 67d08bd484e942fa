#include "worker/state/worker_state.hpp"

#include "config/data_dir.hpp"
#include "config/state_file.hpp"
#include "worker/records/pick_json.hpp"

namespace ombrel::worker {
namespace {

std::vector<ResumeRendition> load_resume_kit(const std::filesystem::path& dir) {
  const auto bytes = config::read_file(dir / kResumeKitFile);
  if (!bytes || !config::is_valid_utf8(*bytes)) return {};
  return read_resume_kit(*bytes).value_or(std::vector<ResumeRendition>{});
}

}  // namespace

WorkerState new_state(config::Config config, ApiClientStandIn api, const core::Clock& clock,
                      std::filesystem::path data_dir) {
  WorkerState state;
  state.clock = &clock;
  state.resume_kit = load_resume_kit(data_dir);
  state.notices = load_notices(data_dir);
  state.started_at = clock.now();
  state.next_fill_at = clock.now();
  state.stage = api.device_token ? WorkStage::Idle : WorkStage::Unpaired;
  state.config = std::move(config);
  state.api = std::move(api);
  state.data_dir = std::move(data_dir);
  return state;
}

WorkerState new_state(config::Config config, ApiClientStandIn api) {
  return new_state(std::move(config), std::move(api), core::real_clock(), config::data_dir());
}

}  // namespace ombrel::worker
