/* Stand-ins for the system services' units that are not built yet. Each
 * later unit deletes its entry here when it lands. */
