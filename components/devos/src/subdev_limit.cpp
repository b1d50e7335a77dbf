// The limit on the number of sub-devices.
#include "subdev_limit.h"

#include "pal_log.h"

#include <atomic>

namespace {

std::atomic<uint32_t> s_max{SUBDEV_LIMIT_DEFAULT};
std::atomic<SUBDEV_CNT_READER> s_reader{nullptr};

} // namespace

uint32_t subdev_limit_get_dev_cnt(void)
{
    SUBDEV_CNT_READER r = s_reader.load();
    return r ? r() : 0;
}

int subdev_limit_is_cnt_over_max(void)
{
    return subdev_limit_get_dev_cnt() >= s_max.load() ? 1 : 0;
}

int subdev_limit_set_max_cnt(uint32_t count)
{
    PR_NOTICE("Max sub-device count set %u", count);
    if (count < 1 || count > SUBDEV_LIMIT_MAX) {
        PR_ERR("set cnt err");
        return 0;
    }
    s_max.store(count);
    return 1;
}

uint32_t subdev_limit_get_max_cnt(void)
{
    return s_max.load();
}

void subdev_limit_set_cnt_reader(SUBDEV_CNT_READER reader)
{
    s_reader.store(reader);
}
