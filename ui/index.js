// Main window shell: navigation, status bar, controller entry, recent connections and the device book.
