/*
 * Writes an inspection as a single JSON object followed by a line feed, for scripts to read. The
 * text is put together by hand in one stream, so every comma and brace depends on the order of the
 * writes. Free text passes through jsonString and file names and paths through jsonName, which
 * keeps the output valid UTF-8 whatever bytes the host's names hold. Most members that do not
 * apply are left out, while an unknown size is written as null.
 */
#include <cstdio>
#include <sstream>

#include "common/version.h"
#include "inspect/inspect.h"
#include "inspect/report.h"

namespace velmoran {

namespace {

// These words are part of the output format: a script that matches on them breaks when one
// changes.
const char* jsonKindName(ResourceKind kind) {
    switch (kind) {
        case ResourceKind::DpcmSound: return "dpcm-sound";
        case ResourceKind::PlainSound: return "plain-sound";
        case ResourceKind::Wave: return "wave";
        case ResourceKind::Invalid: break;
    }
    return "invalid";
}

// The length of the valid UTF-8 sequence at text[at], or 0 when the byte there begins none.
std::size_t utf8SequenceAt(const std::string& text, std::size_t at) {
    // Through unsigned char, since a plain char may be signed and bytes from 0x80 up would then
    // compare as negative.
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // The smallest code point that needs a sequence of this length, to turn away overlong forms
    // below.
    std::uint32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        least = 0x10000;
    } else {
        // A continuation byte, 0x80 to 0xBF, or one from 0xF8 up: neither can lead a sequence.
        return 0;
    }
    // A sequence cut off by the end of the text is refused before the loop could read past it.
    if (at + length > text.size()) return 0;
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For
    // E2 82 AC the code starts as 2, becomes 0x82 and ends as 0x20AC.
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    // The whole chain of tests decides between 0 and length. C0 AF, for one, decodes to 0x2F,
    // which is below 0x80 and so refused as overlong.
    return code < least || code > 0x10FFFF || surrogate ? 0 : length;
}

bool isUtf8(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8SequenceAt(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// A JSON string of text; each byte that begins no valid UTF-8 sequence becomes U+FFFD.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8SequenceAt(text, at);
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (length == 0) {
            // Moves on by one byte only, so that valid text after a bad byte is kept. A three-byte
            // sequence cut to E2 82 therefore gives two replacement characters.
            out += "\\ufffd";
            ++at;
            continue;
        }
        // A quote or backslash left bare would end the string early or start an escape. The lead
        // byte of a longer sequence is at least 0xC0 and cannot match here.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out + "\"";
}

// A name as a JSON member, with its bytes in hexadecimal beside it where it is not UTF-8,
// so that a script can still find the file.
std::string jsonName(const std::string& key, const std::string& name) {
    // The key goes in unescaped, so callers must pass plain text without quotes or backslashes.
    std::string out = "\"" + key + "\":" + jsonString(name);
    // The replacement characters lose the original bytes, hence the second member: a file name of
    // the bytes 41 FF adds "fileHex":"41ff".
    if (isUtf8(name)) return out;
    out += ",\"" + key + "Hex\":\"";
    for (const char c : name) {
        char hex[4];
        // Without the cast a negative char would be widened with its sign, and 0xFF would no
        // longer print as two digits.
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
        out += hex;
    }
    return out + "\"";
}

}  // namespace

std::string formatInspectionJson(const Inspection& inspection, const ShowPath& shown) {
    std::ostringstream out;
    // For the two paths, any hexadecimal form holds the bytes of the path as shown to the user,
    // not of the converter's form.
    out << "{\"version\":" << jsonString(std::string(kVersion)) << "," << jsonName("resdir", shown(inspection.resdir))
        << "," << jsonName("audioVolume", shown(inspection.audioVolume)) << ",\"audioVolumeBytes\":";
    if (inspection.audioVolumeSize >= 0) {
        out << inspection.audioVolumeSize;
    } else {
        out << "null,\"audioVolumeError\":\"cannot be opened\"";
    }
    out << ",\"maps\":[";
    for (std::size_t m = 0; m < inspection.maps.size(); ++m) {
        const MapReport& map = inspection.maps[m];
        out << (m ? "," : "") << "{" << jsonName("file", map.file) << ",\"kind\":\""
            << (map.embedded ? "embedded" : "numbered") << "\"";
        if (map.embedded) out << ",\"offset\":" << map.offset;
        out << ",\"number\":" << map.number << ",\"entryBytes\":" << map.entrySize
            << ",\"passedOver\":" << (map.passedOver ? "true" : "false");
        if (!map.problem.empty()) out << ",\"error\":" << jsonString(map.problem);
        out << ",\"entries\":[";
        for (std::size_t i = 0; i < map.entries.size(); ++i) {
            const ResourceReport& e = map.entries[i];
            out << (i ? "," : "") << "{\"offset\":" << e.offset << ",\"kind\":\"" << jsonKindName(e.kind) << "\"";
            // An invalid entry closes its object here, so that the zeros in its unfilled fields
            // are not passed off as measurements.
            if (e.kind == ResourceKind::Invalid) {
                out << ",\"error\":" << jsonString(e.problem) << "}";
                continue;
            }
            out << ",\"bytes\":" << e.bytes << ",\"samples\":" << e.samples << ",\"rate\":" << e.rate;
            if (e.kind != ResourceKind::Wave) out << ",\"sixteenBit\":" << (e.sixteenBit ? "true" : "false");
            if (!e.warning.empty()) out << ",\"warning\":" << jsonString(e.warning);
            if (e.kind == ResourceKind::Wave) {
                out << ",\"formatTag\":" << e.formatTag << ",\"channels\":" << e.channels
                    << ",\"blockAlign\":" << e.blockAlign;
            }
            char seconds[32];
            // Fixed notation with six decimals. The stream's default would keep six significant
            // digits in all and turn 1234.567891 into 1234.57.
            std::snprintf(seconds, sizeof seconds, "%.6f", e.seconds);
            out << ",\"seconds\":" << seconds << "}";
        }
        out << "]}";
    }
    // Not const, because operator[] on byKind adds a zero for a kind that no entry has.
    Totals totals = totalsOf(inspection);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.6f", totals.seconds);
    out << "],\"totals\":{\"entries\":" << totals.entries << ",\"dpcmSound\":" << totals.byKind[ResourceKind::DpcmSound]
        << ",\"plainSound\":" << totals.byKind[ResourceKind::PlainSound] << ",\"wave\":" << totals.byKind[ResourceKind::Wave]
        << ",\"invalid\":" << totals.byKind[ResourceKind::Invalid] << ",\"seconds\":" << seconds << "}";
    if (!inspection.problem.empty()) out << ",\"error\":" << jsonString(inspection.problem);
    if (alreadyConverted(inspection)) out << ",\"note\":" << jsonString(kAlreadyConvertedNote);
    if (!inspection.journal.empty()) out << ",\"journal\":" << jsonString(inspection.journal);
    out << ",\"convertsNothing\":" << (inspection.convertsNothing ? "true" : "false")
        << ",\"newVolumeBytes\":" << inspection.newVolumeSize << ",\"journalBytes\":" << inspection.journalBytes
        << ",\"freeBytes\":";
    // A 0 means a full disk, null that the host does not tell the free space.
    if (inspection.freeSpace) {
        out << *inspection.freeSpace;
    } else {
        out << "null";
    }
    out << ",\"leftoverBytes\":" << inspection.leftoverBytes;
    const Verdict& verdict = inspection.verdict;
    out << ",\"verdict\":{\"exitCode\":" << verdict.exitCode << ",\"message\":" << jsonString(verdict.message);
    if (!verdict.advice.empty()) out << ",\"advice\":" << jsonString(verdict.advice);
    if (!verdict.unknown.empty()) out << ",\"unknown\":" << jsonString(verdict.unknown);
    out << "}";
    // Can be false beside an exit code of 0, when the verdict has an "unknown" member; a script
    // should test this one rather than the code.
    out << ",\"convertible\":" << (inspection.convertible() ? "true" : "false") << "}\n";
    return out.str();
}

}  // namespace velmoran
