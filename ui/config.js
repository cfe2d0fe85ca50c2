// Compile-time settings shared by the pages: signaling address, device name, capture and transport options.
