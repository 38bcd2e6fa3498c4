# Filled in with the executable's sources.
