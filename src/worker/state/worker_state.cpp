#include "worker/state/worker_state.hpp"

#include "config/data_dir.hpp"
#include "config/resume_kit_file.hpp"

namespace ombrel::worker {

WorkerState new_state(config::Config config, api::ApiClient api, const core::Clock& clock,
                      std::filesystem::path data_dir) {
  WorkerState state;
  state.clock = &clock;
  state.resume_kit = config::load_resume_kit(data_dir);
  state.notices = load_notices(data_dir);
  state.started_at = clock.now();
  state.next_fill_at = clock.now();
  state.stage = api.device_token ? WorkStage::Idle : WorkStage::Unpaired;
  state.config = std::move(config);
  state.api = std::move(api);
  state.data_dir = std::move(data_dir);
  return state;
}

WorkerState new_state(config::Config config, api::ApiClient api) {
  return new_state(std::move(config), std::move(api), core::real_clock(), config::data_dir());
}

}  // namespace ombrel::worker
