// Filled by the subsystem's own work.
