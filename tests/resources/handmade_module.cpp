// A module whose table holds entries no compiler of ours writes: one that
// claims bytes but points at none, an empty one, and a string block and a
// dialog template that are cut short.
#include "platform/resources.h"

namespace {
const uint8_t cut_block[] = {0x02, 0x00, 0x41, 0x00};                    // entry 0 claims 2 units, holds 1
const uint8_t cut_dialog[] = {0x01, 0x00, 0xff, 0xff, 0x00, 0x00, 0x00};  // ends inside the help id
}  // namespace

extern "C" {
__attribute__((visibility("default"))) extern const WQ_resource_entry WQ_resource_table[];
const WQ_resource_entry WQ_resource_table[] = {
    {10, 0x0409, 1, 16, nullptr},
    {10, 0x0409, 2, 0, nullptr},
    {6, 0x0409, 1, sizeof cut_block, cut_block},
    {5, 0x0409, 7, sizeof cut_dialog, cut_dialog},
    {0, 0, 0, 0, nullptr},
};
}
