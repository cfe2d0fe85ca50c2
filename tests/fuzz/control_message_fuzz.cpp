// Control messages from the remote controller: parsing answers a message or an error text for
// any bytes (an exception escaping it would end the fuzzer), and an accepted message is a JSON
// object whose "type" names the kind it was read as and whose members carry its fields.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "fuzz_check.h"
#include "inject/control_message.h"

namespace {

using namespace tessarin::inject;
using tessarin::Json;

// Returns the member's number when the member exists and is numeric, and the fallback otherwise.
// For the wheel deltas this means the check expects a missing delta, or one given as a string or
// null, to have been read as 0.0.
double number_or(const Json& v, const char* key, double otherwise) {
  const auto it = v.find(key);
  return it != v.end() && it->is_number() ? it->get<double>() : otherwise;
}

// Reads one modifier from inside the "modifiers" object. A missing or non-object "modifiers", a
// missing key, or any value other than JSON true (such as 1 or "true") counts as off.
bool flag(const Json& v, const char* key) {
  const auto m = v.find("modifiers");
  if (m == v.end() || !m->is_object()) return false;
  const auto it = m->find(key);
  return it != m->end() && *it == true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto message = parse_control_message(text);
  if (!message) {
    FUZZ_CHECK(!message.error().empty());
    return 0;
  }

  // The text was accepted, so the plain parser must also see a JSON object. Exceptions are off, so
  // a disagreement shows up as a discarded value that fails the next check instead of throwing.
  const Json v = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(v.is_object());
  const auto type_it = v.find("type");
  FUZZ_CHECK(type_it != v.end() && type_it->is_string());
  const std::string type = type_it->get<std::string>();

  if (const auto* m = std::get_if<MouseMoveMessage>(&*message)) {
    FUZZ_CHECK(type == "mouse-move");
    FUZZ_CHECK(v.at("x").is_number() && v.at("y").is_number());
    FUZZ_CHECK(m->x == v.at("x").get<double>() && m->y == v.at("y").get<double>());
  } else if (const auto* c = std::get_if<MouseClickMessage>(&*message)) {
    FUZZ_CHECK(type == "mouse-click");
    FUZZ_CHECK(v.at("button").is_string() && v.at("action").is_string());
    FUZZ_CHECK(c->button == v.at("button").get<std::string>() && c->action == v.at("action").get<std::string>());
  } else if (const auto* w = std::get_if<MouseWheelMessage>(&*message)) {
    FUZZ_CHECK(type == "mouse-wheel");
    FUZZ_CHECK(w->delta_x == number_or(v, "deltaX", 0.0) && w->delta_y == number_or(v, "deltaY", 0.0));
    const auto mode = v.find("deltaMode");
    // Only a nonzero mode is checked, and it must come from an integer "deltaMode" of equal value.
    // An absent member and an explicit 0 both leave delta_mode at 0 and pass.
    if (w->delta_mode != 0) FUZZ_CHECK(mode != v.end() && mode->is_number_integer() && *mode == w->delta_mode);
  } else if (const auto* k = std::get_if<KeyMessage>(&*message)) {
    // Key-down and key-up share one message type, and is_down decides which "type" text the input
    // must have carried.
    FUZZ_CHECK(type == (k->is_down ? "key-down" : "key-up"));
    FUZZ_CHECK(v.at("code").is_string() && k->code == v.at("code").get<std::string>());
    FUZZ_CHECK(k->modifiers == (KeyModifiers{flag(v, "ctrl"), flag(v, "alt"), flag(v, "shift"), flag(v, "meta")}));
  } else {
    // Any accepted message that is not one of the four kinds above must be a key reset.
    FUZZ_CHECK(std::holds_alternative<KeyResetMessage>(*message));
    FUZZ_CHECK(type == "key-reset");
  }
  return 0;
}
