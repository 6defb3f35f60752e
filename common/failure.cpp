/*
 * Turns an exit code and wording into message text: finds the table entry matching both, then
 * copies its format with the placeholders filled in.
 */
#include "common/failure.h"

namespace velmoran {

std::string formatMessage(ExitCode code, std::string_view name, unsigned number, Wording wording) {
    for (const ExitMessage& entry : kExitMessages) {
        if (entry.code != code || entry.wording != wording) continue;
        std::string text;
        const std::string_view format = entry.format;
        for (std::size_t i = 0; i < format.size(); ++i) {
            if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
                // Only format is scanned, so a "%u" inside name stays as it is.
                text += name;
                ++i;
            } else if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'u') {
                text += std::to_string(number);
                ++i;
            } else {
                text += format[i];
            }
        }
        return text;
    }
    // No entry matches both, as for Success: the message is empty.
    return {};
}

}  // namespace velmoran
