// Fault interposers (in progress).
