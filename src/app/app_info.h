#pragma once

// The program's identity.

namespace qm::app {

inline constexpr const char* APP_NAME = "QuenmoralAI";
inline constexpr const char* APP_VERSION = QM_VERSION;
// Taskbar identity on Windows; set by the Windows entry.
inline constexpr const char* APP_USER_MODEL_ID = "AIQUENMORAL.QuenmoralAI.Desktop.0.4";
// Name of the installed desktop entry (quenmoral-ai.desktop), the identity on Linux.
inline constexpr const char* DESKTOP_FILE_NAME = "quenmoral-ai";

inline constexpr int MIN_WIDTH = 560;
inline constexpr int MIN_HEIGHT = 690;
inline constexpr int INITIAL_WIDTH = 590;
inline constexpr int INITIAL_HEIGHT = 760;

// Asked for by the start-up benchmark: print one line when the window is first painted.
inline constexpr const char* STARTUP_MARKER_ENV = "QUENMORAL_STARTUP_MARKER";
inline constexpr const char* STARTUP_MARKER_LINE = "quenmoral-ai: window shown";

}  // namespace qm::app
