#include "inject/held_input.h"

#include <algorithm>

namespace tessarin::inject {

bool HeldModifiers::Guard::contains(std::string_view code) const {
  auto i = modifier_index(code);
  return i && bits_.test(*i);
}

void HeldModifiers::Guard::insert(std::string_view code) {
  if (auto i = modifier_index(code)) bits_.set(*i);
}

void HeldModifiers::Guard::erase(std::string_view code) {
  if (auto i = modifier_index(code)) bits_.reset(*i);
}

std::vector<std::string_view> HeldModifiers::Guard::names() const {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < kModifierKeys.size(); ++i)
    if (bits_.test(i)) out.push_back(kModifierKeys[i].code);
  return out;
}

HeldModifiers& held_modifiers() {
  static auto* set = new HeldModifiers;
  return *set;
}

namespace {

template <class T>
void add(std::vector<T>& v, T x) {
  if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
}

template <class T>
void remove(std::vector<T>& v, T x) {
  std::erase(v, x);
}

}  // namespace

void HeldKeys::key_down(VirtualKey key) { add(keys_, key); }
void HeldKeys::key_up(VirtualKey key) { remove(keys_, key); }
void HeldKeys::button_down(MouseButton button) { add(buttons_, button); }
void HeldKeys::button_up(MouseButton button) { remove(buttons_, button); }

}  // namespace tessarin::inject
