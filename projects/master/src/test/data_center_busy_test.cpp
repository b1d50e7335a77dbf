// A store while another connection (another process on the board: an updater, the UI) holds a read
// transaction on the same file waits for it instead of failing and losing the value.
#include "data_center_test_util.h"

#include <chrono>
#include <thread>

using namespace dct;
using app::Data_center;

TEST(DataCenterBusy, StoreWaitsForAReaderOfTheSameFile)
{
    Board b("1");
    Data_center dc(kIot);
    Sql reader(b.db());
    ASSERT_TRUE(reader.exec("BEGIN"));
    ASSERT_EQ(reader.one("SELECT wifi_onoff FROM sys"), "1"); // holds the shared lock from here
    std::thread end_read([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        reader.exec("COMMIT");
    });
    bool stored = dc.z8_dbRam_writeItem("sys", "wifi_onoff", cJSON_CreateFalse(), DAS_UI, true);
    end_read.join();
    EXPECT_TRUE(stored);
    EXPECT_EQ(reader.one("SELECT wifi_onoff FROM sys"), "0");
}
