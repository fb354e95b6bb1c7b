#pragma once

// Host services: keeping the machine awake while a task runs.

namespace qm {

// On while a Codex task runs; off after every run, also a failed one. Reports nothing.
void keep_awake(bool enabled);

}  // namespace qm
