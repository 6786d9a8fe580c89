// Keeps the platform library non-empty while its modules are being written.
