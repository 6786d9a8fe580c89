// Keeps the browser library non-empty while its modules are being written.
