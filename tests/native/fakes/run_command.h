// Calls one of the program's commands through the dispatcher, the way a page does, and answers
// what the page would get. The fake runs spawned tasks at once, so async commands have answered
// by the time this returns.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "fakes/fake_app.h"

namespace tessarin::testing {

Result<Json> run_command(FakeApp& app, const std::string& name, Json args = Json::object(),
                         const std::string& window = "main");

}  // namespace tessarin::testing
