// Zigbee gateway core: the product catalogue tables, constant data.
//
// STAND-IN CATALOGUE VALUES: the product ids and keys below, the REXENSE rows, the QV line's model
// rows and model ids, the standard join's eight product ids and the two unsupported ids are
// placeholders of this build, not the kit's catalogue; the kit's values replace them row for row.
#include "kora_z3_product.h"

namespace {

// Zigbee device id -> kit device type, first match wins.
const z3_devtype_row kDevType[] = {
    {0x0402, 0},  {0x0302, 1},  {0x0100, 2},  {0x0051, 3},  {0x0009, 4},  {0x0300, 5},  {0x0301, 6},
    {0x0202, 7},  {0x0004, 8},  {0x000A, 9},  {0x0401, 10}, {0x0101, 11}, {0x0102, 12}, {0x0000, 13},
    {0x0107, 14}, {0x0403, 15}, {0x0200, 16}, {0x000C, 17}, {0x0104, 18}, {0x0106, 19}, {0xF000, 20},
    {0x0200, 0},  {0x0210, 1},  {0x0220, 2},  {0x0100, 3},  {0x0000, 4},  {0x0010, 5},
};
static_assert(sizeof kDevType / sizeof kDevType[0] == 27, "device-type table has 27 rows");

// Stand-in rows.
const z3_pid_row kRexense[] = {
    {0x00000400, "HY0001", "sirexplug0000001"},
    {0x00000201, "HY0002", "sirexlight000002"},
    {0x00000021, "HY0017", "sirexscene000003"},
    {0x00000018, "HY0110", "sirexace00000004"},
    {0x00000901, "HY0120", "sirexlock0000005"}, // door lock of the rex lock line (sub-type 1)
};

const z3_pid_row kBosch[] = {
    {0x01200011, "RFMS-ZBA-CHI", "sibosch1"},
    {0x41200013, "RFMS-ZBA-CHI", "sibosch2"},
    {0x41200010, "RFPR-ZBA-CHI", "sibosch3"},
};

const z3_pid_row kKoraTec[] = {
    {0x00000005, "KT0001", "sikoratec0000001"},
    {0x00000005, "KT0002", "sikoratec0000002"},
    // A battery IAS contact sensor (type 0, sub-type 1), the PC run's simulated door sensor.
    {0x01000001, "KT0003", "sikoratec0000003"},
};

// Stand-in rows of the QV line: long id, short id, uddd.
const z3_model_row kModel[] = {
    {"QV01-0101-0001-0001", "QV0101", 0x0001030C},
    {"QV01-0101-0001-0002", "QV0101", 0x0001030C},
    {"QV02-0202-0002-0001", "QV0202", 0x0001031D},
};

const char *const kUnsupported[] = {"siunsup1", "siunsup2"};

const z3_product_tables kTables = {
    kDevType, sizeof kDevType / sizeof kDevType[0],
    kRexense, sizeof kRexense / sizeof kRexense[0],
    kBosch, sizeof kBosch / sizeof kBosch[0],
    kKoraTec, sizeof kKoraTec / sizeof kKoraTec[0],
    kModel, sizeof kModel / sizeof kModel[0],
    kUnsupported, sizeof kUnsupported / sizeof kUnsupported[0],
    {"sistdsw2", "sistdsw3", "sistdsw1", "sistdplg", "sistdlit", "sistdclr", "sistddim", "sistdwcv"},
    {"QV1101", "QV1102"},
    "QV0301X", "QV0301A", "QV0301B", "QV0309V",
};

} // namespace

const z3_product_tables *kora_z3_product_builtin_tables(void) { return &kTables; }
