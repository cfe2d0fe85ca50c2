// Viewer window: signaling as controller, the remote display and input forwarding.
