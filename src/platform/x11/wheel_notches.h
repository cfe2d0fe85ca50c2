// X scrolls in whole clicks of the wheel buttons, while wheel records carry amounts in 1/120
// of a notch. WheelNotches keeps what is left below a whole notch, so that many small amounts
// (a slow trackpad) still add up to clicks. Turning the other way drops the rest, so that a
// reversal answers at once.
#pragma once

#include <cstdint>

namespace tessarin {

class WheelNotches {
 public:
  // Adds `amount` (120 per notch, signed) and answers the whole notches now due, signed.
  int32_t add(int32_t amount) {
    if ((amount < 0 && remainder_ > 0) || (amount > 0 && remainder_ < 0)) remainder_ = 0;
    remainder_ += amount;
    int64_t notches = remainder_ / kNotch;  // truncates toward zero: the rest keeps its sign
    remainder_ -= notches * kNotch;
    return int32_t(notches);
  }
  int32_t remainder() const { return int32_t(remainder_); }

 private:
  static constexpr int64_t kNotch = 120;
  int64_t remainder_ = 0;
};

}  // namespace tessarin
