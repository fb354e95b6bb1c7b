#pragma once

#include <QString>

namespace qm::app {

// Full path of the asset file `name`: the `assets` folder beside the executable (build tree,
// Windows installation), else the one of an installed Linux tree (share/quenmoral-ai/assets).
// When neither holds the file, the first of those paths; a missing file leaves its icon empty.
QString asset_path(const QString& name);

}  // namespace qm::app
