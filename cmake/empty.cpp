// Anchor source: the engine library is made of the subsystem archives.
