/*
 * Builder's setters fill the shared Parts that build() reads later, and each returns the builder
 * so calls chain. Callbacks and browser arguments are replaced by each call, so the last one wins.
 * Facilities accumulate in order without duplicates.
 */
#include <algorithm>

#include "shell/builder_parts.h"
#include "shell/shell.h"

namespace tessarin::shell {

Builder::Builder() : parts(std::make_shared<Parts>()) {}

// Registering A, B, A leaves [A, B].
Builder& Builder::facility(Facility facility) {
  // A facility registered twice is initialised once, at its first position.
  if (std::find(parts->facilities.begin(), parts->facilities.end(), facility) == parts->facilities.end())
    parts->facilities.push_back(facility);
  return *this;
}

Builder& Builder::on_second_instance(SecondInstanceCallback callback) {
  parts->on_second_instance = std::move(callback);
  return *this;
}

Builder& Builder::setup(SetupCallback callback) {
  parts->setup = std::move(callback);
  return *this;
}

Builder& Builder::on_exit(ExitCallback callback) {
  parts->on_exit = std::move(callback);
  return *this;
}

Builder& Builder::command_handler(CommandHandler handler) {
  parts->command_handler = std::move(handler);
  return *this;
}

Builder& Builder::browser_arguments(std::string arguments) {
  parts->browser_arguments = std::move(arguments);
  return *this;
}

}  // namespace tessarin::shell
