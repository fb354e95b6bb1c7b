#pragma once

namespace qm::app {

// Bold text in the window's CJK families is drawn from their regular face (emboldened by the
// font engine) rather than from a second face: the bold face of a CJK collection costs some
// 5 MB of font pages and glyph tables to a program that idles in the tray, and the window
// needs only one bold weight. Call before the first font is used. Where faces are not chosen
// through fontconfig (Windows), and when fontconfig refuses the rule, nothing changes.
void draw_bold_from_regular_faces();

}  // namespace qm::app
