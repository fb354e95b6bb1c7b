#include "app/font_faces.h"

#include <string>
#include <string_view>

#include "app/style.h"

#ifdef QM_USE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

namespace qm::app {

#ifdef QM_USE_FONTCONFIG

namespace {

// The families of the window's faces that fontconfig may find here (the first is Windows'
// own face, the last the generic family), each without its bold and heavier faces.
std::string rejection_rules() {
    std::string patterns;
    for (std::size_t i = 1; i + 1 < FONT_FAMILIES.size(); ++i) {
        for (const char* weight : {"bold", "extrabold", "black"}) {
            patterns += "<pattern><patelt name=\"family\"><string>";
            patterns += FONT_FAMILIES[i];
            patterns += "</string></patelt><patelt name=\"weight\"><const>";
            patterns += weight;
            patterns += "</const></patelt></pattern>";
        }
    }
    return "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">"
           "<fontconfig><selectfont><rejectfont>" +
           patterns + "</rejectfont></selectfont></fontconfig>";
}

}  // namespace

void draw_bold_from_regular_faces() {
    // The system's and the user's own configuration, plus our rule, as the process's current
    // configuration: Qt's font database reads that one.
    FcConfig* config = FcInitLoadConfig();
    if (config == nullptr) {
        return;
    }
    const std::string rules = rejection_rules();
    if (FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(rules.c_str()),
                                       FcFalse) &&
        FcConfigBuildFonts(config)) {
        FcConfigSetCurrent(config);  // holds its own reference
    }
    FcConfigDestroy(config);
}

#else

void draw_bold_from_regular_faces() {}

#endif

}  // namespace qm::app
