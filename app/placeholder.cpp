// Keeps the app library non-empty while its modules are being written.
