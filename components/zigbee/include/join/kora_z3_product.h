// Zigbee gateway core: product identification. A joining device's endpoints and Basic attributes
// give its 32-bit descriptor uddd; for a few makers the catalogue tables give its cloud product id.
// The tables are constant data (kora_z3_product_tbl.cpp); tests may put their own in force.
#pragma once

#include "kora_z3_uddd.h"
#include "z3_dev_join_info.h"

#include <stdint.h>

#define Z3_UDDD_PRIVATE (1u << 20)  // private-cluster DPs
#define Z3_UDDD_STD (1u << 21)      // standard device (codecs use their standard variant)
#define Z3_UDDD_RESET (1u << 22)    // answered Basic 0xFFFE: takes the reset command
#define Z3_UDDD_MCU_OTA (1u << 23)
#define Z3_UDDD_BATTERY (1u << 24)
#define Z3_UDDD_OTA (1u << 25)      // has the OTA cluster
#define Z3_UDDD_ENCRYPT (1u << 26)  // the kit's own encryption
#define Z3_UDDD_AUTHKEY (1u << 31)
#define Z3_UDDD_KIT_TYPE(u) (((u) >> 8) & 0xFF)
#define Z3_UDDD_SUB_TYPE(u) ((u) & 0xFF)

typedef struct {
    uint16_t devid;
    uint8_t kit_type;
} z3_devtype_row;

typedef struct {
    uint32_t uddd;
    const char *model;
    const char *pid; // product id or key
} z3_pid_row;

typedef struct {
    const char *long_id;
    const char *short_id;
    uint32_t uddd;
} z3_model_row;

// The catalogue: every table with its row count.
typedef struct {
    const z3_devtype_row *devtype;
    uint32_t devtype_num;
    const z3_pid_row *rexense;
    uint32_t rexense_num;
    const z3_pid_row *bosch;
    uint32_t bosch_num;
    const z3_pid_row *kora_tec;
    uint32_t kora_tec_num;
    const z3_model_row *model;
    uint32_t model_num;
    const char *const *unsupported; // product ids refused at join (unless oem)
    uint32_t unsupported_num;
    const char *std_pid[8];          // the standard join's product ids 1..8
    // Model ids of the QV line named by the sub-type rules.
    const char *qv_dim_light[2];
    const char *qv_thermo_x, *qv_thermo_a, *qv_thermo_b, *qv_thermo_0309;
} z3_product_tables;

const z3_product_tables *kora_z3_product_tables(void);
// Puts other tables in force (null: the compiled-in ones); the tables must outlive their use.
void kora_z3_product_tables_set(const z3_product_tables *t);

// uddd from the join record: 0 or -1 (the sub-type rules' -4 also gives -1).
int kora_uddd_build(const z3_dev_join_info *rec, uint32_t *uddd);
int kora_z3_uddd_is_qv_model(uint32_t uddd);
int kora_z3_model_short_id(const char *model, char *short_id, uint32_t size);
// Lookups in the REXENSE ("REXENSE") or Bosch ("Bosch") table: 0 with the id copied (17 bytes) or -1.
int kora_z3_pid_by_uddd_model(uint32_t uddd, const char *model, const char *maker, char *out);
int kora_z3_pid_by_uddd(uint32_t uddd, const char *maker, char *out);
int kora_z3_pid_by_model(uint32_t *uddd, const char *model, const char *maker, char *out);
// The chains of the join handling.
int kora_z3_pid_by_bosch(uint32_t uddd, const char *model, char *out);
int kora_z3_pid_by_rexense(uint32_t uddd, const char *model, char *out);
int kora_z3_pid_by_rexense_model(uint32_t *uddd, const char *model, char *out);
// KORA-TEC table: the row of equal uddd and model.
int kora_z3_pid_by_kora_tec(uint32_t uddd, const char *model, char *out);
int kora_z3_uddd_is_std_dev(uint32_t uddd);
int kora_z3_uddd_has_ota(uint32_t uddd);
int kora_z3_basic_has_reset(uint8_t full_basic_flag);
// "REXENSE", "REXENS" and "SEC".
int kora_z3_is_rexense(const char *manu);
