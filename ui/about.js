// Stand-alone about window: version line and the manual update check.
