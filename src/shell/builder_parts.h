// What a Builder collects before build(): shared by the builder and the application it makes.
#pragma once

#include <string>
#include <vector>

#include "shell/shell.h"

namespace tessarin::shell {

struct Builder::Parts {
  std::vector<Facility> facilities;  // in registration order
  SecondInstanceCallback on_second_instance;
  SetupCallback setup;
  ExitCallback on_exit;
  CommandHandler command_handler;
  std::string browser_arguments;
};

}  // namespace tessarin::shell
