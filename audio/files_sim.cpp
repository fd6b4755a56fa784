/*
 * Asks the simulated audio system and turns its nonzero answer into true.
 */
#include "audio/files.h"

#include "simaudio/Files.h"

bool fileExistsAtPath(const std::string& path) { return SimFileExistsAtPath(path.c_str()) != 0; }
