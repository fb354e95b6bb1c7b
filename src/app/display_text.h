#pragma once

// Values read from files (a model name, a folder path, an address) reach labels and fields
// only cut to a display length: laying out megabytes of text would hold the window thread
// for minutes. The stored value is never changed by this.

#include <cstddef>
#include <string_view>

#include <QString>

namespace qm::app {

// Far above any real model name, folder path or address.
inline constexpr std::size_t DISPLAY_TEXT_LENGTH = 256;
inline constexpr std::string_view DISPLAY_CUT_MARK = "…";

// The first `limit` code points of `value`, followed by DISPLAY_CUT_MARK when it was longer.
QString display_text(std::string_view value, std::size_t limit = DISPLAY_TEXT_LENGTH);

}  // namespace qm::app
