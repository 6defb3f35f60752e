#include "files/move_file.h"

#include "files/resource_set.h"

namespace velmoran {

namespace {

// Both names are one file: what a link-then-unlink move leaves when cut between its steps.
bool sameFile(FileSystem& fs, const std::string& a, const std::string& b) {
    const std::optional<FileId> first = fs.identityAt(a);
    return first && fs.identityAt(b) == first;
}

}  // namespace

Presence exactPresence(FileSystem& fs, const std::string& path) {
    const Lookup found = fs.lookUp(path);
    if (found.presence != Presence::Found) return found.presence;
    return found.name == lastComponent(path) ? Presence::Found : Presence::Missing;
}

MoveOutcome moveFile(FileSystem& fs, const std::string& from, const std::string& to) {
    const auto synced = [&fs, &to] { return fs.syncFileAt(to) ? MoveOutcome::Moved : MoveOutcome::NotDurable; };
    const Presence target = exactPresence(fs, to);
    if (target == Presence::Unknown) return MoveOutcome::NotMoved;
    if (target == Presence::Found) {
        return sameFile(fs, from, to) && fs.remove(from) ? synced() : MoveOutcome::NotMoved;
    }

    switch (fs.renameNoReplace(from, to)) {
        case RenameResult::Done: return synced();
        case RenameResult::Failed: return MoveOutcome::NotMoved;
        case RenameResult::NotOffered: break;
    }
    switch (fs.link(from, to)) {
        case RenameResult::Done:
            // The new name is made durable before the old one goes, so that no power loss
            // finds the file under neither.
            if (fs.syncDirectory(directoryOf(to)) && fs.remove(from)) return synced();
            if (exactPresence(fs, from) == Presence::Found) fs.remove(to);
            return MoveOutcome::NotMoved;
        case RenameResult::Failed: return MoveOutcome::NotMoved;
        case RenameResult::NotOffered: break;
    }
    return fs.renameReplacing(from, to) ? synced() : MoveOutcome::NotMoved;
}

}  // namespace velmoran
