#pragma once

#include <string_view>

namespace qm::platform {

class Clipboard {
  public:
    virtual ~Clipboard() = default;

    // Replaces the system clipboard with UTF-8 text (the earlier content is not kept).
    // Throws std::runtime_error when the clipboard cannot be taken.
    virtual void set_text(std::string_view text) = 0;
};

}  // namespace qm::platform
