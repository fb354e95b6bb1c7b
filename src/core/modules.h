#pragma once

// The program's own modules: parts whose libraries only some paths need (document readers,
// the phone gateway's HTTP server) are built as loadable modules and loaded on first use.

#include "platform/module.h"

namespace qm::modules {

// Every module's table starts with the version of the build that made it.
struct TableHead {
    int version;
};

// Loads the program's module `stem` ("quenmoral-readers": quenmoral-readers.so, .dll) from
// beside the program, else from an installed program's library folder, and returns the table
// its exported function `entry` returns, once its version is `version`. The module stays
// loaded until the process ends (what it made may live as long). Throws std::runtime_error
// starting with `unavailable` when it is missing or from another build.
const TableHead& load(const char* stem, const char* entry, int version, const char* unavailable);

}  // namespace qm::modules
