/*
 * Turns one JSON text from the page into a ClientMessage, or refuses it with a reason.
 * ParseClientMessage limits the size, parses, reads the type and then checks that type's fields,
 * with ParseView and ParseCommand doing the longer ones. All of them use Fields, whose checks
 * return false after storing the reason, so they chain with && and || and the first failure is the
 * one reported. On false the output may be partly filled.
 */
#include "Messages.h"

#include "Protocol.h"

#include "DemoFormat.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <initializer_list>

namespace fpdctl {
namespace view {

using json = nlohmann::json;

const std::vector<NamedCommand>& NamedCommands() {
    using namespace fpd::sim;
    // Built once at the first call and never changed, so references and pointers into it stay
    // valid. The two numbers are the fewest and most arguments: Configure takes 2 or 3.
    static const std::vector<NamedCommand> commands = {
        {"Identify", kCmdIdentify, 0, 0},
        {"Configure", kCmdConfigure, 2, 3},
        {"StartAcquisition", kCmdStartAcquisition, 1, 1},
        {"StopAcquisition", kCmdStopAcquisition, 0, 0},
    };
    return commands;
}

namespace {

// Field checks: each sets *why and returns false when the field is missing
// or of the wrong kind or range.
class Fields {
public:
    // Keeps a reference and a pointer, so the JSON object and the reason string must outlive this
    // object.
    Fields(const json& object, std::string* why) : m_o(object), m_why(why) {}

    // Exactly these fields, no others.
    bool Only(std::initializer_list<const char*> names) {
        // Refuses extra fields only. A missing one passes here and is caught by its own getter, or
        // by Has where it is optional.
        for (auto it = m_o.begin(); it != m_o.end(); ++it) {
            bool known = false;
            for (const char* n : names) known = known || it.key() == n;
            if (!known) return Fail("unknown field '" + it.key() + "'");
        }
        return true;
    }
    bool Uint(const char* name, uint64_t min, uint64_t max, uint32_t* out) {
        auto it = m_o.find(name);
        if (it == m_o.end()) return Fail(std::string("no field '") + name + "'");
        // The parser marks only non-negative integers as unsigned, so -1 and 5.0 both fail here.
        if (!it->is_number_unsigned()) return Fail(std::string("'") + name + "' is no whole number");
        // Compared in 64 bits before narrowing: 4294967297 is refused as out of range instead of
        // wrapping to 1.
        const uint64_t v = it->get<uint64_t>();
        if (v < min || v > max)
            return Fail(std::string("'") + name + "' is out of range " + std::to_string(min) + ".." + std::to_string(max));
        *out = static_cast<uint32_t>(v);
        return true;
    }
    bool Bool(const char* name, bool* out) {
        auto it = m_o.find(name);
        if (it == m_o.end() || !it->is_boolean()) return Fail(std::string("'") + name + "' is no boolean");
        *out = it->get<bool>();
        return true;
    }
    bool Number(const char* name, double* out) {
        auto it = m_o.find(name);
        if (it == m_o.end() || !it->is_number()) return Fail(std::string("'") + name + "' is no number");
        *out = it->get<double>();
        return true;
    }
    bool String(const char* name, size_t maxLength, std::string* out) {
        auto it = m_o.find(name);
        if (it == m_o.end() || !it->is_string()) return Fail(std::string("'") + name + "' is no string");
        *out = it->get<std::string>();
        // Counts bytes of UTF-8, not characters.
        if (out->size() > maxLength) return Fail(std::string("'") + name + "' is too long");
        return true;
    }
    bool Has(const char* name) const { return m_o.find(name) != m_o.end(); }
    const json& Get(const char* name) const { return m_o.at(name); }
    // Always returns false, so a check can store its reason and leave in one statement.
    bool Fail(const std::string& text) {
        *m_why = text;
        return false;
    }

private:
    const json& m_o;
    std::string* m_why;
};

// Separators are dropped before pairing, so "01:02", "01 02" and "0102" all give the bytes 1 and
// 2. An odd number of digits or none at all is refused, and *out is left alone until the digits
// have passed.
bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* out) {
    std::string digits;
    for (char c : text) {
        if (c == ' ' || c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits += c;
    }
    if (digits.empty() || digits.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < digits.size(); i += 2)
        out->push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

bool ParseView(Fields& f, ViewParams* v) {
    if (!f.Only({"type", "width", "height", "zoom", "x", "y", "auto", "low", "high"})) return false;
    // Uint writes 32 bits while the window fields have 16, hence the detour. The range check up to
    // 65535 makes the later casts lossless.
    uint32_t low = 0, high = 0;
    if (!f.Uint("width", 1, kMaxCanvasSide, &v->width) || !f.Uint("height", 1, kMaxCanvasSide, &v->height) ||
        !f.Number("zoom", &v->zoom) || !f.Uint("x", 0, 65535, &v->x) || !f.Uint("y", 0, 65535, &v->y) ||
        !f.Bool("auto", &v->autoWindow) || !f.Uint("low", 0, 65535, &low) || !f.Uint("high", 0, 65535, &high))
        return false;
    v->low = static_cast<uint16_t>(low);
    v->high = static_cast<uint16_t>(high);
    const double z = v->zoom;
    const bool whole = z >= 1 && z <= kMaxZoom && z == std::floor(z);
    // The divisor for a zoom below 1, else 0, which fails the fraction test; 1.5 is therefore
    // refused, being neither whole nor a fraction.
    const double f1 = z > 0 && z < 1 ? 1.0 / z : 0;
    // The tolerance admits rounded decimals: 0.3333333333 gives about 3.0000000003 and passes as
    // 1/3, while 0.3 gives 3.33 and fails.
    const bool fraction = f1 >= 2 - 1e-9 && f1 <= kMaxZoom + 1e-9 && std::fabs(f1 - std::round(f1)) < 1e-6;
    if (z != 0 && !whole && !fraction) return f.Fail("'zoom' is neither 0, a whole 1..64 nor 1/f for a whole f 2..64");
    return true;
}

bool ParseCommand(Fields& f, ClientMessage* m) {
    // The presence of "hex" picks the raw form. Its field list has no name or args, so a message
    // mixing both forms is refused.
    if (f.Has("hex")) {
        if (!f.Only({"type", "id", "hex"}) || !f.Uint("id", 0, 0x7FFFFFFF, &m->id)) return false;
        std::string hex;
        // A rough cap on the text that leaves room for separators; the exact limit is applied to
        // the decoded bytes below.
        if (!f.String("hex", 4 * fpd::sim::kMaxCmdPayload, &hex)) return false;
        if (!ParseHexBytes(hex, &m->bytes)) return f.Fail("'hex' is not hex bytes");
        if (m->bytes.size() > fpd::sim::kMaxCmdPayload) return f.Fail("'hex' has more than 1448 bytes");
        m->raw = true;
        return true;
    }
    if (!f.Only({"type", "id", "name", "args"}) || !f.Uint("id", 0, 0x7FFFFFFF, &m->id) ||
        !f.String("name", 64, &m->name))
        return false;
    const NamedCommand* known = nullptr;
    // Names must match exactly, including case.
    for (const auto& c : NamedCommands())
        if (m->name == c.name) known = &c;
    if (!known) return f.Fail("'name' is no command the console knows");
    // Optional: without it the list stays empty and the count check below decides, so
    // StopAcquisition passes and Configure fails.
    if (f.Has("args")) {
        const json& a = f.Get("args");
        if (!a.is_array() || a.size() > 8) return f.Fail("'args' is no array of at most 8 numbers");
        for (const auto& v : a) {
            // The kind is tested first, because get would throw on a value such as a string.
            if (!v.is_number_unsigned() || v.get<uint64_t>() > 0xFFFFFFFFull)
                return f.Fail("'args' holds something other than a number 0..2^32-1");
            // Appends without clearing, so the caller must pass a message whose args are empty.
            m->args.push_back(static_cast<uint32_t>(v.get<uint64_t>()));
        }
    }
    if (m->args.size() < known->minArgs || m->args.size() > known->maxArgs)
        return f.Fail(m->name + " takes " + std::to_string(known->minArgs) + ".." + std::to_string(known->maxArgs) +
                      " arguments");
    return true;
}

}  // namespace

bool ParseClientMessage(const std::string& text, ClientMessage* m, std::string* why) {
    // Checked before parsing, so an oversized text costs no parsing work.
    if (text.size() > kMaxMessageBytes) {
        *why = "message of " + std::to_string(text.size()) + " bytes, more than " + std::to_string(kMaxMessageBytes);
        return false;
    }
    // The false turns exceptions off; bad JSON comes back as a discarded value, tested next.
    const json o = json::parse(text, nullptr, false);
    if (o.is_discarded() || !o.is_object()) {
        *why = "not a JSON object";
        return false;
    }
    Fields f(o, why);
    std::string type;
    // Read before the field list is checked, since the type decides which fields are allowed.
    if (!f.String("type", 16, &type)) return false;
    if (type == "view") {
        m->type = MessageType::View;
        return ParseView(f, &m->view);
    }
    if (type == "next") {
        m->type = MessageType::Next;
        return f.Only({"type"});
    }
    if (type == "pixel") {
        m->type = MessageType::Pixel;
        return f.Only({"type", "x", "y"}) && f.Uint("x", 0, 65535, &m->x) && f.Uint("y", 0, 65535, &m->y);
    }
    if (type == "command") {
        m->type = MessageType::Command;
        return ParseCommand(f, m);
    }
    if (type == "save") {
        m->type = MessageType::Save;
        return f.Only({"type", "id"}) && f.Uint("id", 0, 0x7FFFFFFF, &m->id);
    }
    if (type == "record") {
        m->type = MessageType::Record;
        if (!f.Only({"type", "id", "frames", "format"}) || !f.Uint("id", 0, 0x7FFFFFFF, &m->id) ||
            !f.Uint("frames", 1, kMaxRecordFrames, &m->frames) || !f.String("format", 8, &m->format))
            return false;
        if (m->format != "png" && m->format != "tiff") return f.Fail("'format' is neither png nor tiff");
        return true;
    }
    if (type == "sim") {
        // Only the form is checked here, not whether a simulator is running.
        m->type = MessageType::Sim;
        if (!f.Only({"type", "id", "action"}) || !f.Uint("id", 0, 0x7FFFFFFF, &m->id) ||
            !f.String("action", 32, &m->action))
            return false;
        if (m->action != "heartbeat-break" && m->action != "heartbeat-repair" && m->action != "image-drop")
            return f.Fail("'action' is none of heartbeat-break, heartbeat-repair, image-drop");
        return true;
    }
    *why = "unknown type '" + type + "'";
    return false;
}

}  // namespace view
}  // namespace fpdctl
