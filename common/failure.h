#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace velmoran {

// Every outcome of a run has its own exit code.
enum class ExitCode : int {
    Success = 0,
    CommandLine = 1,
    DiskFull = 2,
    CannotDeleteAudioVolume = 3,
    CannotRenameTemporaryVolume = 4,
    InvalidEmbeddedMap = 5,
    InvalidMapFile = 6,
    InvalidAudio = 7,
    MapFileTooLarge = 8,
    NotEnoughMemory = 9,
    CannotOpenAudioVolume = 10,
    CannotOpenResourceVolume = 11,
    CannotOpenTemporaryVolume = 12,
    CannotRecover = 13,
};

struct ExitMessage {
    ExitCode code;
    // "%s" and "%u" are filled in by formatMessage.
    std::string_view format;
};

// The one table of exit codes and messages.
inline constexpr ExitMessage kExitMessages[] = {
    {ExitCode::CommandLine,
     "Invalid command-line syntax.\n"
     "VELMORAN [resdir [auddir]] [-8].\n"
     "  resdir = directory for RESOURCE.000, RESOURCE.MAP, *.MAP and\n"
     "           temp file VELMORAN.AUD; default is current directory.\n"
     "  auddir = directory for RESOURCE.AUD; default is resdir directory.\n"
     "  -8     = convert 16-bit samples to 8-bit samples after decompressing.\n"},
    {ExitCode::DiskFull, "Disk full.\n"},
    {ExitCode::CannotDeleteAudioVolume, "Could not delete original RESOURCE.AUD.\n"},
    {ExitCode::CannotRenameTemporaryVolume, "Could not rename temporary VELMORAN.AUD to RESOURCE.AUD.\n"},
    {ExitCode::InvalidEmbeddedMap, "Invalid map file within RESOURCE.000.\n"},
    {ExitCode::InvalidMapFile, "Invalid map file: '%s'.\n"},
    {ExitCode::InvalidAudio, "Invalid audio in RESOURCE.AUD.\n"},
    {ExitCode::MapFileTooLarge, "Map file '%s' execeeds %u bytes.\n"},
    {ExitCode::NotEnoughMemory, "Not enough memory.\n"},
    {ExitCode::CannotOpenAudioVolume, "Can not open RESOURCE.AUD.\n"},
    {ExitCode::CannotOpenResourceVolume, "Can not open RESOURCE.000.\n"},
    {ExitCode::CannotOpenTemporaryVolume, "Can not open temporary file VELMORAN.AUD.\n"},
    {ExitCode::CannotRecover, "Could not finish the interrupted run recorded in VELMORAN.JNL.\n"},
};

// The message of a code with "%s" replaced by name and "%u" by number.
std::string formatMessage(ExitCode code, std::string_view name = {}, unsigned number = 0);

// A failure ends the run: it is thrown where it is met and handled once, where the run ends.
class Failure : public std::runtime_error {
public:
    explicit Failure(ExitCode code, std::string_view name = {}, unsigned number = 0)
        : std::runtime_error(formatMessage(code, name, number)), code_(code) {}

    ExitCode code() const { return code_; }

private:
    ExitCode code_;
};

// A termination signal seen while the run was under way: cleaned up like a failure,
// then the process ends by the same signal.
class Interrupted : public std::exception {
public:
    explicit Interrupted(int signalNumber) : signalNumber_(signalNumber) {}
    int signalNumber() const { return signalNumber_; }
    const char* what() const noexcept override { return "interrupted"; }

private:
    int signalNumber_;
};

}  // namespace velmoran
