// Test support implementation (in progress).
