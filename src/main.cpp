#include "lib/run.hpp"
#include "lib/startup.hpp"

int main(int argc, char** argv) {
  if (ombrel::lib::wants_uninstall_cleanup(argc, argv)) ombrel::lib::uninstall_cleanup();
  ombrel::lib::run(argc, argv);
}
