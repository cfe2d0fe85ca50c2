// Host role of the main window: access code, signaling, the shared screen and the peer channels.
