// The model message record's model from its opcode.
#include "mesh_hal_adapter.h"

// Classifies an opcode by numeric range, with the vendor test first: values from 0xC00000 up are
// vendor, and one between the listed ranges, such as 0x8205, yields 0 for no model.
uint32_t mesh_hal_opcode_to_model(uint32_t opcode)
{
    if (opcode >= 0xC00000)
        return MESH_MODEL_VENDOR;
    if (opcode < 0x8000 || (opcode >= 0x8018 && opcode <= 0x802C))
        return 0;
    if (opcode >= 0x8201 && opcode <= 0x8204)
        return MESH_MODEL_ONOFF;
    if (opcode >= 0x824B && opcode <= 0x824E)
        return MESH_MODEL_LIGHTNESS;
    if (opcode >= 0x8261 && opcode <= 0x8266)
        return MESH_MODEL_CTL_TEMP;
    if (opcode >= 0x826D && opcode <= 0x8278)
        return MESH_MODEL_HSL;
    return 0;
}
