// Makes the X server refuse the next XTest key press this process sends: the request goes out
// with keycode 0, which no keyboard has, and the server answers it with BadValue. On a healthy
// server nothing else makes a press fail while the connection stays up.
#pragma once

namespace tessarin::testing {

void refuse_next_key_press();

}  // namespace tessarin::testing
