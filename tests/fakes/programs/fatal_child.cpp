// A child for the fatal-error hook's tests: installs the worker's logging and fatal-error hook for a data
// directory, then fails in the way asked.
//
//   fatal_child DATA_DIR terminate|fatal_error|segv|abort|g_error|thread_segv
#include <glib.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "startup/startup.hpp"

namespace {

// Out of the optimiser's sight, so the fault really happens.
volatile std::uintptr_t g_bad_address = 16;

[[noreturn]] void fail(std::string_view how) {
  if (how == "terminate") {
    // An exception that leaves a thread's function ends in std::terminate.
    std::thread([] { throw std::runtime_error("the ledger broke: token odt_abcDEF123 was refused"); }).join();
  }
  if (how == "fatal_error") ombrel::startup::fatal_error("could not build the HTTP client");
  if (how == "segv") *reinterpret_cast<volatile int*>(g_bad_address) = 1;
  if (how == "thread_segv") {
    std::thread([] { *reinterpret_cast<volatile int*>(g_bad_address) = 1; }).join();
  }
  if (how == "abort") std::abort();
  if (how == "g_error") g_error("the main context is gone");
  std::fprintf(stderr, "fatal_child: unknown way to fail\n");
  std::_Exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fatal_child DATA_DIR HOW\n");
    return 2;
  }
  const std::filesystem::path data_dir = argv[1];
  ombrel::startup::install_logging(data_dir);
  fail(argv[2]);
}
