// Keeps the isam library non-empty while its modules are being written.
