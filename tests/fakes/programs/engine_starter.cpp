// A worker-like program for the tests that no engine outlives the worker: starts the fake engine in each
// slot of a pool over DATA_DIR, from a thread that ends at once, says "ready" and waits to be killed.
//
//   engine_starter DATA_DIR SLOTS
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "fakes/engine/fake_engine.hpp"
#include "sidecar/spawn.hpp"

int main(int argc, char** argv) {
  using namespace ombrel;
  if (argc != 3) {
    std::fprintf(stderr, "usage: engine_starter DATA_DIR SLOTS\n");
    return 2;
  }
  const std::filesystem::path data_dir(argv[1]);
  const std::size_t slots = std::stoul(argv[2]);
  auto environment = std::make_shared<sidecar::SidecarEnvironment>();
  environment->data_dir = data_dir;
  const sidecar::SharedPool pool = sidecar::SidecarPool::create(
      {fakes::system_python().string(), fakes::fake_engine_script().string(), (data_dir / "engine").string()},
      slots, environment);
  // The starting thread ends before the engines do: they must not die with it.
  std::thread([&] {
    auto locked = pool->lock();
    for (std::size_t slot = 0; slot < slots; ++slot) {
      if (auto started = sidecar::spawn_slot(locked, slot); !started) {
        std::fprintf(stderr, "engine_starter: %s\n", started.error().c_str());
        std::_Exit(2);
      }
    }
  }).join();
  std::puts("ready");
  std::fflush(stdout);
  while (true) ::pause();
}
