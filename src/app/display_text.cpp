/*
 * Builds the shown form of a stored value: its first code points, plus the cut mark when the value
 * was longer.
 */
#include "app/display_text.h"

#include <string>

#include "core/text.h"

namespace qm::app {

QString display_text(std::string_view value, std::size_t limit) {
    std::string shown = text::first_code_points(value, limit);
    if (shown.size() < value.size()) {
        shown += DISPLAY_CUT_MARK;
    }
    return QString::fromStdString(shown);
}

}  // namespace qm::app
