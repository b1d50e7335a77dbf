// Built-in DP layouts of multi-endpoint Zigbee devices, keyed by the device-type word uddd (low 22
// bits). Several keys share one layout text.
#include "kora_z3_dp_layout.h"

namespace {

const char L00[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":209},{\"dpid\":210}]}]}";
const char L01[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":9},{\"dpid\":27},{\"dpid\":28},{\"dpid\":29},{\"dpid\":30},{\"dpid\":209},{\"dpid\":210}]}]}";
const char L02[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":209},{\"dpid\":210}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":2}]}]}";
const char L03[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":209},{\"dpid\":210}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":2}]},{\"endpoint\":3,\"grp_indx\":2,\"dpids\":[{\"dpid\":3}]}]}";
const char L04[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":209},{\"dpid\":210}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":2}]},{\"endpoint\":3,\"grp_indx\":2,\"dpids\":[{\"dpid\":3}]},{\"endpoint\":4,\"grp_indx\":3,\"dpids\":[{\"dpid\":4}]}]}";
const char L05[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":209},{\"dpid\":210}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":2}]},{\"endpoint\":3,\"grp_indx\":2,\"dpids\":[{\"dpid\":3}]},{\"endpoint\":4,\"grp_indx\":3,\"dpids\":[{\"dpid\":4}]},{\"endpoint\":5,\"grp_indx\":4,\"dpids\":[{\"dpid\":5}]}]}";
const char L06[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":209},{\"dpid\":210}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":2}]},{\"endpoint\":3,\"grp_indx\":2,\"dpids\":[{\"dpid\":3}]},{\"endpoint\":4,\"grp_indx\":3,\"dpids\":[{\"dpid\":4}]},{\"endpoint\":5,\"grp_indx\":4,\"dpids\":[{\"dpid\":5}]},{\"endpoint\":6,\"grp_indx\":5,\"dpids\":[{\"dpid\":6}]}]}";
const char L07[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":209},{\"dpid\":210}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":2}]},{\"endpoint\":3,\"grp_indx\":2,\"dpids\":[{\"dpid\":3}]},{\"endpoint\":4,\"grp_indx\":3,\"dpids\":[{\"dpid\":4}]},{\"endpoint\":5,\"grp_indx\":4,\"dpids\":[{\"dpid\":5}]},{\"endpoint\":6,\"grp_indx\":5,\"dpids\":[{\"dpid\":6}]},{\"endpoint\":7,\"grp_indx\":6,\"dpids\":[{\"dpid\":7}]}]}";
const char L08[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":209},{\"dpid\":210}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":2}]},{\"endpoint\":3,\"grp_indx\":2,\"dpids\":[{\"dpid\":3}]},{\"endpoint\":4,\"grp_indx\":3,\"dpids\":[{\"dpid\":4}]},{\"endpoint\":5,\"grp_indx\":4,\"dpids\":[{\"dpid\":5}]},{\"endpoint\":6,\"grp_indx\":5,\"dpids\":[{\"dpid\":6}]},{\"endpoint\":7,\"grp_indx\":6,\"dpids\":[{\"dpid\":7}]},{\"endpoint\":8,\"grp_indx\":7,\"dpids\":[{\"dpid\":8}]}]}";
const char L09[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":9},{\"dpid\":17},{\"dpid\":18},{\"dpid\":19},{\"dpid\":20},{\"dpid\":26},{\"dpid\":27},{\"dpid\":28},{\"dpid\":29},{\"dpid\":30},{\"dpid\":43},{\"dpid\":45},{\"dpid\":46},{\"dpid\":47},{\"dpid\":48},{\"dpid\":49},{\"dpid\":66},{\"dpid\":209},{\"dpid\":210}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":2},{\"dpid\":10}]},{\"endpoint\":3,\"grp_indx\":2,\"dpids\":[{\"dpid\":3},{\"dpid\":11}]},{\"endpoint\":4,\"grp_indx\":3,\"dpids\":[{\"dpid\":4},{\"dpid\":12}]},{\"endpoint\":5,\"grp_indx\":4,\"dpids\":[{\"dpid\":5},{\"dpid\":13}]},{\"endpoint\":6,\"grp_indx\":5,\"dpids\":[{\"dpid\":6},{\"dpid\":14}]},{\"endpoint\":7,\"grp_indx\":6,\"dpids\":[{\"dpid\":7},{\"dpid\":15}]},{\"endpoint\":8,\"grp_indx\":7,\"dpids\":[{\"dpid\":8},{\"dpid\":16}]}]}";
const char L10[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":27},{\"dpid\":209},{\"dpid\":210}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":2}]},{\"endpoint\":3,\"grp_indx\":2,\"dpids\":[{\"dpid\":3}]},{\"endpoint\":7,\"grp_indx\":3,\"dpids\":[{\"dpid\":7}]}]}";
const char L11[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":27},{\"dpid\":209},{\"dpid\":210}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":2}]},{\"endpoint\":3,\"grp_indx\":2,\"dpids\":[{\"dpid\":3}]},{\"endpoint\":4,\"grp_indx\":3,\"dpids\":[{\"dpid\":4}]},{\"endpoint\":5,\"grp_indx\":4,\"dpids\":[{\"dpid\":5}]},{\"endpoint\":7,\"grp_indx\":5,\"dpids\":[{\"dpid\":7}]}]}";
const char L12[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":209},{\"dpid\":210}]},{\"endpoint\":7,\"grp_indx\":1,\"dpids\":[{\"dpid\":7}]}]}";
const char L13[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":11},{\"dpid\":105},{\"dpid\":106},{\"dpid\":108}]}]}";
const char L14[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":9},{\"dpid\":27},{\"dpid\":28},{\"dpid\":31}]}]}";
const char L15[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":9},{\"dpid\":27},{\"dpid\":28}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":2},{\"dpid\":10}]},{\"endpoint\":7,\"grp_indx\":2,\"dpids\":[{\"dpid\":7},{\"dpid\":15}]}]}";
const char L16[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1}]}]}";
const char L17[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":7},{\"dpid\":13},{\"dpid\":14},{\"dpid\":15},{\"dpid\":16},{\"dpid\":19},{\"dpid\":29},{\"dpid\":47},{\"dpid\":209},{\"dpid\":210}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":2},{\"dpid\":8},{\"dpid\":30}]},{\"endpoint\":3,\"grp_indx\":2,\"dpids\":[{\"dpid\":3},{\"dpid\":9},{\"dpid\":31}]},{\"endpoint\":4,\"grp_indx\":3,\"dpids\":[{\"dpid\":4},{\"dpid\":10},{\"dpid\":32}]},{\"endpoint\":5,\"grp_indx\":4,\"dpids\":[{\"dpid\":5},{\"dpid\":11},{\"dpid\":33}]},{\"endpoint\":6,\"grp_indx\":5,\"dpids\":[{\"dpid\":6},{\"dpid\":12},{\"dpid\":34}]}]}";
const char L18[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":7},{\"dpid\":101}]}]}";
const char L19[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":101},{\"dpid\":102}]}]}";
const char L20[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":103},{\"dpid\":104}]}]}";
const char L21[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":17},{\"dpid\":19},{\"dpid\":25}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":18},{\"dpid\":20},{\"dpid\":26}]},{\"endpoint\":3,\"grp_indx\":3,\"dpids\":[{\"dpid\":3}]},{\"endpoint\":4,\"grp_indx\":3,\"dpids\":[{\"dpid\":4}]}]}";
const char L22[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":17},{\"dpid\":27},{\"dpid\":30},{\"dpid\":37},{\"dpid\":101},{\"dpid\":102}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":28},{\"dpid\":31}]},{\"endpoint\":3,\"grp_indx\":2,\"dpids\":[{\"dpid\":29},{\"dpid\":32}]},{\"endpoint\":4,\"grp_indx\":3,\"dpids\":[{\"dpid\":1}]},{\"endpoint\":5,\"grp_indx\":4,\"dpids\":[{\"dpid\":2}]},{\"endpoint\":6,\"grp_indx\":5,\"dpids\":[{\"dpid\":3}]}]}";
const char L23[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":17},{\"dpid\":24},{\"dpid\":30},{\"dpid\":37},{\"dpid\":101},{\"dpid\":102}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":25},{\"dpid\":31}]},{\"endpoint\":3,\"grp_indx\":2,\"dpids\":[{\"dpid\":26},{\"dpid\":32}]},{\"endpoint\":4,\"grp_indx\":3,\"dpids\":[{\"dpid\":27},{\"dpid\":33}]},{\"endpoint\":5,\"grp_indx\":4,\"dpids\":[{\"dpid\":2}]},{\"endpoint\":6,\"grp_indx\":5,\"dpids\":[{\"dpid\":1}]}]}";
const char L24[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":17},{\"dpid\":37},{\"dpid\":101},{\"dpid\":102}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":2}]},{\"endpoint\":3,\"grp_indx\":3,\"dpids\":[{\"dpid\":3}]},{\"endpoint\":4,\"grp_indx\":3,\"dpids\":[{\"dpid\":4}]},{\"endpoint\":5,\"grp_indx\":4,\"dpids\":[{\"dpid\":5}]},{\"endpoint\":6,\"grp_indx\":5,\"dpids\":[{\"dpid\":6}]}]}";
const char L25[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":2},{\"dpid\":3},{\"dpid\":14},{\"dpid\":103},{\"dpid\":104},{\"dpid\":105}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":4},{\"dpid\":5},{\"dpid\":6}]},{\"endpoint\":3,\"grp_indx\":3,\"dpids\":[{\"dpid\":101}]},{\"endpoint\":4,\"grp_indx\":3,\"dpids\":[{\"dpid\":102}]}]}";
const char L26[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":2}]}]}";
const char L27[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":7},{\"dpid\":101}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":2},{\"dpid\":8}]}]}";
const char L28[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":2}]},{\"endpoint\":3,\"grp_indx\":2,\"dpids\":[{\"dpid\":3}]}]}";
const char L29[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":7},{\"dpid\":101}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":2},{\"dpid\":8}]},{\"endpoint\":3,\"grp_indx\":2,\"dpids\":[{\"dpid\":3},{\"dpid\":9}]}]}";
const char L30[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":2}]},{\"endpoint\":3,\"grp_indx\":2,\"dpids\":[{\"dpid\":3}]},{\"endpoint\":4,\"grp_indx\":3,\"dpids\":[{\"dpid\":4}]}]}";
const char L31[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":7},{\"dpid\":101}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":2},{\"dpid\":8}]},{\"endpoint\":3,\"grp_indx\":2,\"dpids\":[{\"dpid\":3},{\"dpid\":9}]},{\"endpoint\":4,\"grp_indx\":3,\"dpids\":[{\"dpid\":4},{\"dpid\":10}]}]}";
const char L32[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":2}]},{\"endpoint\":3,\"grp_indx\":2,\"dpids\":[{\"dpid\":3}]},{\"endpoint\":4,\"grp_indx\":3,\"dpids\":[{\"dpid\":4}]},{\"endpoint\":5,\"grp_indx\":4,\"dpids\":[{\"dpid\":5}]}]}";
const char L33[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":2}]},{\"endpoint\":3,\"grp_indx\":2,\"dpids\":[{\"dpid\":3}]},{\"endpoint\":4,\"grp_indx\":3,\"dpids\":[{\"dpid\":4}]},{\"endpoint\":5,\"grp_indx\":4,\"dpids\":[{\"dpid\":5}]},{\"endpoint\":6,\"grp_indx\":5,\"dpids\":[{\"dpid\":6}]}]}";
const char L34[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":7},{\"dpid\":14},{\"dpid\":15},{\"dpid\":16},{\"dpid\":19},{\"dpid\":42},{\"dpid\":43},{\"dpid\":44},{\"dpid\":45},{\"dpid\":46},{\"dpid\":47},{\"dpid\":48},{\"dpid\":49},{\"dpid\":50},{\"dpid\":209},{\"dpid\":210}]}]}";
const char L35[] =
    "{\"eps\":[{\"endpoint\":7,\"grp_indx\":0,\"dpids\":[{\"dpid\":18},{\"dpid\":19},{\"dpid\":25},{\"dpid\":31},{\"dpid\":39}]},{\"endpoint\":8,\"grp_indx\":1,\"dpids\":[{\"dpid\":20},{\"dpid\":26},{\"dpid\":40}]},{\"endpoint\":9,\"grp_indx\":2,\"dpids\":[{\"dpid\":21},{\"dpid\":27},{\"dpid\":41}]},{\"endpoint\":10,\"grp_indx\":3,\"dpids\":[{\"dpid\":22},{\"dpid\":28},{\"dpid\":42}]},{\"endpoint\":11,\"grp_indx\":4,\"dpids\":[{\"dpid\":23},{\"dpid\":29},{\"dpid\":43}]},{\"endpoint\":12,\"grp_indx\":5,\"dpids\":[{\"dpid\":24},{\"dpid\":30},{\"dpid\":44}]}]}";
const char L36[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":18},{\"dpid\":25}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":26}]}]}";
const char L37[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":18},{\"dpid\":24},{\"dpid\":30},{\"dpid\":36},{\"dpid\":37},{\"dpid\":38},{\"dpid\":39}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":19},{\"dpid\":25},{\"dpid\":31},{\"dpid\":40}]},{\"endpoint\":3,\"grp_indx\":2,\"dpids\":[{\"dpid\":20},{\"dpid\":26},{\"dpid\":32},{\"dpid\":41}]},{\"endpoint\":4,\"grp_indx\":3,\"dpids\":[{\"dpid\":21},{\"dpid\":27},{\"dpid\":33},{\"dpid\":42}]},{\"endpoint\":5,\"grp_indx\":4,\"dpids\":[{\"dpid\":22},{\"dpid\":28},{\"dpid\":34},{\"dpid\":43}]},{\"endpoint\":6,\"grp_indx\":5,\"dpids\":[{\"dpid\":23},{\"dpid\":29},{\"dpid\":35},{\"dpid\":44}]}]}";
const char L38[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":3},{\"dpid\":4}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":5}]},{\"endpoint\":3,\"grp_indx\":2,\"dpids\":[{\"dpid\":2}]}]}";
const char L39[] =
    "{\"eps\":[{\"endpoint\":64,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":3}]},{\"endpoint\":65,\"grp_indx\":-1,\"dpids\":[{\"dpid\":4}]}]}";
const char L40[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":3},{\"dpid\":102}]}]}";
const char L41[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":2},{\"dpid\":3},{\"dpid\":4},{\"dpid\":5},{\"dpid\":6},{\"dpid\":7},{\"dpid\":8},{\"dpid\":9},{\"dpid\":30},{\"dpid\":31},{\"dpid\":32},{\"dpid\":33},{\"dpid\":34},{\"dpid\":35},{\"dpid\":48},{\"dpid\":49},{\"dpid\":51},{\"dpid\":52},{\"dpid\":53},{\"dpid\":54},{\"dpid\":55},{\"dpid\":56},{\"dpid\":58},{\"dpid\":59},{\"dpid\":61},{\"dpid\":209},{\"dpid\":210},{\"dpid\":102},{\"dpid\":103},{\"dpid\":104},{\"dpid\":105}]}]}";
const char L42[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":101},{\"dpid\":102}]}]}";
const char L43[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":2},{\"dpid\":3},{\"dpid\":4},{\"dpid\":5},{\"dpid\":6},{\"dpid\":7},{\"dpid\":8},{\"dpid\":9},{\"dpid\":30},{\"dpid\":31},{\"dpid\":32},{\"dpid\":33},{\"dpid\":34},{\"dpid\":35},{\"dpid\":36},{\"dpid\":51},{\"dpid\":52},{\"dpid\":53},{\"dpid\":81},{\"dpid\":209},{\"dpid\":210}]}]}";
const char L44[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":2},{\"dpid\":3},{\"dpid\":4},{\"dpid\":5},{\"dpid\":7},{\"dpid\":8},{\"dpid\":9},{\"dpid\":46},{\"dpid\":47},{\"dpid\":51},{\"dpid\":52},{\"dpid\":53},{\"dpid\":61}]}]}";
const char L45[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":4},{\"dpid\":5},{\"dpid\":9},{\"dpid\":10}]}]}";
const char L46[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":2},{\"dpid\":4}]}]}";
const char L47[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":4},{\"dpid\":5},{\"dpid\":7},{\"dpid\":9},{\"dpid\":10},{\"dpid\":21},{\"dpid\":22},{\"dpid\":30}]}]}";
const char L48[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":2},{\"dpid\":3},{\"dpid\":4},{\"dpid\":37},{\"dpid\":38},{\"dpid\":51},{\"dpid\":52},{\"dpid\":53},{\"dpid\":54},{\"dpid\":55},{\"dpid\":56},{\"dpid\":58},{\"dpid\":59},{\"dpid\":60},{\"dpid\":61},{\"dpid\":62},{\"dpid\":63},{\"dpid\":64},{\"dpid\":65},{\"dpid\":66},{\"dpid\":67},{\"dpid\":68},{\"dpid\":71},{\"dpid\":72},{\"dpid\":73},{\"dpid\":74},{\"dpid\":75},{\"dpid\":76}]}]}";
const char L49[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":4},{\"dpid\":12},{\"dpid\":15},{\"dpid\":16},{\"dpid\":24},{\"dpid\":27}]}]}";
const char L50[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":2},{\"dpid\":3},{\"dpid\":4},{\"dpid\":5},{\"dpid\":6},{\"dpid\":13}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":7},{\"dpid\":8},{\"dpid\":9},{\"dpid\":10},{\"dpid\":11},{\"dpid\":12}]}]}";
const char L51[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":2},{\"dpid\":3},{\"dpid\":4},{\"dpid\":5},{\"dpid\":6},{\"dpid\":13},{\"dpid\":14}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":7},{\"dpid\":8},{\"dpid\":9},{\"dpid\":10},{\"dpid\":11},{\"dpid\":12}]}]}";
const char L52[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":2},{\"dpid\":3},{\"dpid\":101},{\"dpid\":102},{\"dpid\":103}]}]}";
const char L53[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":2},{\"dpid\":3},{\"dpid\":101},{\"dpid\":102},{\"dpid\":103}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":104},{\"dpid\":105},{\"dpid\":106},{\"dpid\":107},{\"dpid\":108}]}]}";
const char L54[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":2},{\"dpid\":3},{\"dpid\":5},{\"dpid\":6},{\"dpid\":14},{\"dpid\":30},{\"dpid\":31}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":32}]},{\"endpoint\":3,\"grp_indx\":2,\"dpids\":[{\"dpid\":33}]}]}";
const char L55[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":2},{\"dpid\":3},{\"dpid\":4},{\"dpid\":5},{\"dpid\":6},{\"dpid\":14},{\"dpid\":31},{\"dpid\":47}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":7},{\"dpid\":8},{\"dpid\":9},{\"dpid\":10},{\"dpid\":11},{\"dpid\":12}]}]}";
const char L56[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":2},{\"dpid\":3},{\"dpid\":4},{\"dpid\":5},{\"dpid\":6},{\"dpid\":7},{\"dpid\":8},{\"dpid\":9},{\"dpid\":10},{\"dpid\":11},{\"dpid\":14}]}]}";
const char L57[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":2},{\"dpid\":3},{\"dpid\":8},{\"dpid\":10},{\"dpid\":12},{\"dpid\":7},{\"dpid\":14}]},{\"endpoint\":2,\"grp_indx\":1,\"dpids\":[{\"dpid\":4},{\"dpid\":5},{\"dpid\":6},{\"dpid\":9},{\"dpid\":11},{\"dpid\":13}]}]}";
const char L58[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":7},{\"dpid\":10}]}]}";
const char L59[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":2},{\"dpid\":5},{\"dpid\":11},{\"dpid\":12},{\"dpid\":16}]}]}";
const char L60[] =
    "{\"eps\":[{\"endpoint\":11,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":2},{\"dpid\":3},{\"dpid\":4},{\"dpid\":5},{\"dpid\":8}]}]}";
const char L61[] =
    "{\"eps\":[{\"endpoint\":1,\"grp_indx\":0,\"dpids\":[{\"dpid\":1},{\"dpid\":2},{\"dpid\":3},{\"dpid\":4},{\"dpid\":5},{\"dpid\":8}]}]}";
const char L62[] =
    "{\"eps\":[{\"endpoint\":11,\"grp_indx\":0,\"dpids\":[{\"dpid\":1}]},{\"endpoint\":12,\"grp_indx\":1,\"dpids\":[{\"dpid\":2}]},{\"endpoint\":13,\"grp_indx\":2,\"dpids\":[{\"dpid\":3}]}]}";

} // namespace

const z3_dp_layout_entry kora_z3_dp_layout_table[Z3_DP_LAYOUT_NUM] = {
    {0x328, L00},
    {0x338, L00},
    {0x308, L00},
    {0x318, L00},
    {0x420, L00},
    {0x430, L00},
    {0x400, L00},
    {0x410, L00},
    {0x200328, L01},
    {0x200338, L01},
    {0x329, L02},
    {0x339, L02},
    {0x309, L02},
    {0x319, L02},
    {0x421, L02},
    {0x431, L02},
    {0x401, L02},
    {0x411, L02},
    {0x380, L02},
    {0x32a, L03},
    {0x33a, L03},
    {0x30a, L03},
    {0x31a, L03},
    {0x422, L03},
    {0x432, L03},
    {0x402, L03},
    {0x412, L03},
    {0x32b, L04},
    {0x33b, L04},
    {0x30b, L04},
    {0x31b, L04},
    {0x423, L04},
    {0x433, L04},
    {0x403, L04},
    {0x413, L04},
    {0x32c, L05},
    {0x33c, L05},
    {0x30c, L05},
    {0x31c, L05},
    {0x424, L05},
    {0x434, L05},
    {0x404, L05},
    {0x414, L05},
    {0x32d, L06},
    {0x33d, L06},
    {0x30d, L06},
    {0x31d, L06},
    {0x425, L06},
    {0x435, L06},
    {0x405, L06},
    {0x415, L06},
    {0x32e, L07},
    {0x33e, L07},
    {0x30e, L07},
    {0x31e, L07},
    {0x426, L07},
    {0x436, L07},
    {0x406, L07},
    {0x416, L07},
    {0x32f, L08},
    {0x33f, L08},
    {0x30f, L08},
    {0x31f, L08},
    {0x427, L08},
    {0x437, L08},
    {0x407, L08},
    {0x417, L08},
    {0x200420, L09},
    {0x200429, L09},
    {0x200422, L10},
    {0x200424, L11},
    {0x200401, L12},
    {0x3a8, L13},
    {0x3b8, L13},
    {0x200320, L14},
    {0x200321, L15},
    {0x200, L16},
    {0x200200, L17},
    {0x200201, L17},
    {0x200202, L17},
    {0x200203, L17},
    {0x200204, L17},
    {0x200205, L17},
    {0x2000210, L18},
    {0x280, L19},
    {0x282, L20},
    {0x22008a3, L21},
    {0x2200862, L22},
    {0x2200863, L23},
    {0x2200861, L24},
    {0x2200864, L25},
    {0x201, L26},
    {0x2000211, L27},
    {0x202, L28},
    {0x10480, L28},
    {0x10481, L28},
    {0x10482, L28},
    {0x10580, L28},
    {0x10581, L28},
    {0x10582, L28},
    {0x2000212, L29},
    {0x203, L30},
    {0x2000213, L31},
    {0x204, L32},
    {0x205, L33},
    {0x2600211, L34},
    {0x2600886, L35},
    {0x260088a, L36},
    {0x2600895, L37},
    {0xb00, L38},
    {0x200b00, L38},
    {0xc00, L38},
    {0x200c00, L38},
    {0xb10, L39},
    {0x1200b02, L40},
    {0x200b05, L41},
    {0x200b06, L41},
    {0x281, L42},
    {0x200b07, L43},
    {0x200b0b, L44},
    {0x3600000, L45},
    {0x3600001, L46},
    {0x2600015, L47},
    {0x200b0c, L48},
    {0x260000a, L49},
    {0x200b80, L50},
    {0x200b8f, L50},
    {0x200b8d, L50},
    {0x200b8e, L51},
    {0xb90, L52},
    {0xb91, L53},
    {0x2600b71, L54},
    {0x2600212, L55},
    {0x1200, L56},
    {0x201200, L56},
    {0x201201, L56},
    {0x2600703, L57},
    {0x2600700, L58},
    {0x200704, L59},
    {0x10100, L60},
    {0x10200, L60},
    {0x10210, L61},
    {0x1008f, L61},
    {0x10180, L61},
    {0x10280, L61},
    {0x10380, L61},
    {0x10400, L62},
    {0x10500, L62},
};
