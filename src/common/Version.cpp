/*
 * Builds the version and product texts from the constants of the header. The two numbered texts
 * ask buildSuffix first and pick a format with or without the dash part, so an empty suffix leaves
 * no trailing dash. The titled text puts the product title before versionText and so follows the
 * same choice.
 */
#include "common/Version.h"

#include "common/ScrambledText.h"
#include "common/TextFormat.h"

namespace common {

std::string buildSuffix() { return std::string(); }

std::string versionText() {
    const std::string suffix = buildSuffix();
    if (suffix.empty()) {
        return formatText(SV_TEXT("%d.%d.%d"), apiVersionMajor(), apiVersionMinor(),
                          apiVersionPatch());
    }
    return formatText(SV_TEXT("%d.%d.%d-%s"), apiVersionMajor(), apiVersionMinor(),
                      apiVersionPatch(), suffix.c_str());
}

std::string fullVersionText() {
    const std::string suffix = buildSuffix();
    const auto note = SV_TEXT("eye-tracking server client, Linux build.");
    if (suffix.empty()) {
        // With version 1, 2, 2 and protocol 26, this branch gives "1.2.2 proto26 " followed by the
        // note.
        return formatText(SV_TEXT("%d.%d.%d proto%d %s"), apiVersionMajor(), apiVersionMinor(),
                          apiVersionPatch(), protocolVersion(), note.c_str());
    }
    return formatText(SV_TEXT("%d.%d.%d-%s proto%d %s"), apiVersionMajor(), apiVersionMinor(),
                      apiVersionPatch(), suffix.c_str(), protocolVersion(), note.c_str());
}

std::string titledVersionText() {
    return SV_TEXT("SVApi eye tracker").str() + SV_TEXT(" ").c_str() + versionText();
}

std::string productNameText() { return SV_TEXT("SVApi library").str(); }
std::string copyrightText() { return SV_TEXT("Copyright the SVApi authors").str(); }
std::string companyText() { return SV_TEXT("SVApi client team").str(); }

}  // namespace common
