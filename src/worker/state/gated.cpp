/*
 * Logs the misuse and flushes before std::abort, which runs no destructors or exit handlers.
 */
#include "worker/state/gated.hpp"

#include <cstdlib>

#include "core/log/log.hpp"

namespace ombrel::worker::detail {

void read_dropped_answer() {
  log::error(log::target::kWorker, "the answer of work dropped at its gate was read");
  log::flush();
  std::abort();
}

}  // namespace ombrel::worker::detail
