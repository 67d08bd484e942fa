/*
 * Checks the arguments for uninstall cleanup before handing them to run.
 */
#include "startup/run.hpp"
#include "startup/startup.hpp"

int main(int argc, char** argv) {
  if (ombrel::startup::wants_uninstall_cleanup(argc, argv)) ombrel::startup::uninstall_cleanup();
  ombrel::startup::run(argc, argv);
}
