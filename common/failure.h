#pragma once

#include <exception>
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
    AlreadyConverted = 14,
    WriteNotReadBack = 15,
};

// A code met in more than one situation is told in the words of the situation.
enum class Wording {
    Usual,
    // Something else already has the journal draft's name.
    JournalDraftNameTaken,
    // The new volume is in place, but the run could not remove its own journal.
    ConvertedJournalLeft,
};

struct ExitMessage {
    ExitCode code;
    // "%s" and "%u" are filled in by formatMessage.
    std::string_view format;
    Wording wording = Wording::Usual;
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
    {ExitCode::AlreadyConverted, "RESOURCE.AUD is already converted.\n"},
    {ExitCode::WriteNotReadBack,
     "What was written to %s did not read back the same: copy the set to a sound disk and run the converter "
     "there.\n"},
    {ExitCode::CannotOpenTemporaryVolume, "Can not open temporary file VELMORAN.TMP.\n", Wording::JournalDraftNameTaken},
    {ExitCode::CannotRecover, "Converted, but VELMORAN.JNL could not be removed: run the converter again to finish.\n",
     Wording::ConvertedJournalLeft},
};

// The message of a code in a wording, with "%s" replaced by name and "%u" by number.
std::string formatMessage(ExitCode code, std::string_view name = {}, unsigned number = 0,
                          Wording wording = Wording::Usual);

// A failure ends the run: it is thrown where it is met and handled once, where the run ends.
// Besides its message, it may carry why the host refused (its own words, for a person at a
// console), where a host call failed.
class Failure : public std::runtime_error {
public:
    explicit Failure(ExitCode code, std::string_view name = {}, unsigned number = 0)
        : std::runtime_error(formatMessage(code, name, number)), code_(code), name_(name) {}
    Failure(ExitCode code, Wording wording)
        : std::runtime_error(formatMessage(code, {}, 0, wording)), code_(code), wording_(wording) {}

    ExitCode code() const { return code_; }
    // The file named in the message, if the message names one.
    const std::string& name() const { return name_; }
    Wording wording() const { return wording_; }
    const std::string& reason() const { return reason_; }
    Failure because(std::string reason) && {
        reason_ = std::move(reason);
        return std::move(*this);
    }
    // The file in the way, in the converter's form, where it is another than the one its code
    // names (another spelling of RESOURCE.AUD that blocks the new volume's name, say).
    const std::string& file() const { return file_; }
    Failure concerning(std::string path) && {
        file_ = std::move(path);
        return std::move(*this);
    }

private:
    ExitCode code_;
    std::string name_;
    Wording wording_ = Wording::Usual;
    std::string reason_;
    std::string file_;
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

// What doing the work threw, if anything: for a thread that hands its failure to another.
template <typename Work>
std::exception_ptr failureOf(Work work) {
    try {
        work();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

}  // namespace velmoran
