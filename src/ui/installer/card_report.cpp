/*
 * Writes a card event to the log as one line, its parts in this order: event, card, source card,
 * control and setup.
 */
#include "ui/installer/card_report.h"

#include "base/logger.h"

namespace installer {

void ReportCardEvent(std::string_view event, std::string_view card, std::string_view source_card, std::string_view control,
                     std::string_view setup) {
  base::Log("card {} {} from {} {} {}", event, card, source_card, control, setup);
}

}  // namespace installer
