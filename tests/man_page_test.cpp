/*
 * Runs groff on the man pages and judges them by the text it prints. One test demands silence; the
 * other searches the rendered first page for each line of every message in kExitMessages, both
 * sides collapsed so that line breaks and padding cannot matter.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "common/failure.h"

namespace velmoran {
namespace {

std::string commandOutput(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    // Not empty, so the test that expects silence fails too.
    if (pipe == nullptr) return "popen failed";
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    ::pclose(pipe);
    return output;
}

// Runs of white space as one space: the formatter justifies lines.
std::string collapsed(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t';
        // Leading space is dropped, but one trailing space stays: " a \n b " gives "a b ".
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    return out;
}

const std::string kPages[] = {std::string(VELMORAN_MAN_DIR) + "/velmoran.1",
                              std::string(VELMORAN_MAN_DIR) + "/velmoran-inspect.1"};

TEST(ManPages, FormatWithoutWarnings) {
    for (const std::string& page : kPages) {
        // -z drops the formatted page, so only diagnostics, merged in from stderr, remain.
        EXPECT_EQ(commandOutput("groff -man -ww -z '" + page + "' 2>&1"), "") << page;
    }
}

TEST(ManPages, ListEveryMessageOfTheExitCodeTable) {
    const std::string page = collapsed(commandOutput("groff -man -Tascii -P-cbou -rLL=300n '" + kPages[0] + "' 2>&1"));
    for (const ExitMessage& entry : kExitMessages) {
        std::string_view format = entry.format;
        while (!format.empty()) {
            const std::size_t end = format.find('\n');
            const std::string line = collapsed(std::string(format.substr(0, end)));
            EXPECT_NE(page.find(line), std::string::npos) << "exit code " << static_cast<int>(entry.code) << ": " << line;
            // Without a newline left, end + 1 would wrap to 0 and the loop would never finish.
            format.remove_prefix(end == std::string_view::npos ? format.size() : end + 1);
        }
    }
}

}  // namespace
}  // namespace velmoran
