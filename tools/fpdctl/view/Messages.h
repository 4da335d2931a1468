// The page's messages (Protocol.h), parsed and validated field by field.
#ifndef FPDCTL_VIEW_MESSAGES_H
#define FPDCTL_VIEW_MESSAGES_H

#include "Render.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fpdctl {
namespace view {

enum class MessageType { View, Next, Pixel, Command, Save, Record, Sim };

struct ClientMessage {
    MessageType type = MessageType::Next;
    ViewParams view;                  // View
    uint32_t x = 0, y = 0;            // Pixel
    uint32_t id = 0;                  // Command, Save, Record, Sim
    std::string name;                 // Command by name
    std::vector<uint32_t> args;       // Command by name
    bool raw = false;                 // Command: hex bytes in `bytes`
    std::vector<uint8_t> bytes;
    uint32_t frames = 0;              // Record
    std::string format;               // Record: "png" or "tiff"
    std::string action;               // Sim
};

// False with the reason when `text` is no valid message.
bool ParseClientMessage(const std::string& text, ClientMessage* out, std::string* why);

// The demo commands the console knows by name, and their codes.
struct NamedCommand {
    const char* name;
    uint8_t code;
    size_t minArgs, maxArgs;
};
const std::vector<NamedCommand>& NamedCommands();

}  // namespace view
}  // namespace fpdctl

#endif
