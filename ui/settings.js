// Stand-alone settings window: start-up, access-code and advanced switches kept in the settings store.
