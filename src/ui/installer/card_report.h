// The one place the installer's boxes and pages report what the user saw and clicked. Written to
// the log until the installer's event reports take them over.
#pragma once

#include <string_view>

namespace installer {

// `event`: "exposure_start", "exposure_end" or "click"; `control` names the clicked control;
// `setup` is the option state a click carries ("enable"/"disable"), empty when none.
void ReportCardEvent(std::string_view event, std::string_view card, std::string_view source_card,
                     std::string_view control = {}, std::string_view setup = {});

}  // namespace installer
