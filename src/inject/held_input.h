// The host's book of what it holds down through injected input. HeldModifiers is the set of
// modifier codes that key messages are synchronised against; HeldKeys remembers every other key
// and mouse button pressed, so that a reset can let go of them all.
#pragma once

#include <bitset>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "inject/key_table.h"

namespace tessarin::inject {

// A set of modifier code names from kModifierKeys, guarded by its mutex. The mutex is held only
// while the set is read or changed, never while input is sent.
class HeldModifiers {
 public:
  class Guard {
   public:
    bool contains(std::string_view code) const;
    void insert(std::string_view code);
    void erase(std::string_view code);
    bool empty() const { return bits_.none(); }
    // The names held, in modifier-table order.
    std::vector<std::string_view> names() const;

   private:
    friend class HeldModifiers;
    Guard(std::mutex& m, std::bitset<kModifierKeys.size()>& bits) : lock_(m), bits_(bits) {}
    std::unique_lock<std::mutex> lock_;
    std::bitset<kModifierKeys.size()>& bits_;
  };

  // lock_held_modifiers.
  Guard lock() { return Guard(mutex_, bits_); }

 private:
  std::mutex mutex_;
  std::bitset<kModifierKeys.size()> bits_;  // bit i: kModifierKeys[i] is held
};

// HELD_MODIFIERS: the program's set, empty at start and never destroyed.
HeldModifiers& held_modifiers();

enum class MouseButton : uint8_t { Left, Right, Middle };

// Keys other than the modifiers, and mouse buttons, that the host pressed and has not released.
// Kept in press order; used only by the thread that injects.
class HeldKeys {
 public:
  void key_down(VirtualKey key);
  void key_up(VirtualKey key);
  void button_down(MouseButton button);
  void button_up(MouseButton button);
  const std::vector<VirtualKey>& keys() const { return keys_; }
  const std::vector<MouseButton>& buttons() const { return buttons_; }

 private:
  std::vector<VirtualKey> keys_;
  std::vector<MouseButton> buttons_;
};

}  // namespace tessarin::inject
