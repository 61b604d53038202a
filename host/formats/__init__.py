"""Date and time formats for people, one for every page (FORMAT_MODULE_PATH in the settings)."""
