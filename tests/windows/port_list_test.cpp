// The Windows port list: the registry's SERIALCOMM values, read from a key of the
// test's own under HKEY_CURRENT_USER.
#include "serial/PortDiscovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

namespace kinetra {
namespace {

constexpr char kTestKey[] = "Software\\KinetraTest\\SERIALCOMM";

class RegistryPorts : public ::testing::Test {
protected:
    void SetUp() override {
        ::RegDeleteTreeA(HKEY_CURRENT_USER, kTestKey);
        ASSERT_EQ(::RegCreateKeyExA(HKEY_CURRENT_USER, kTestKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                    &m_key, nullptr),
                  ERROR_SUCCESS);
        m_roots.serialCommKey = kTestKey;
        m_roots.currentUser = true;
    }
    void TearDown() override {
        if (m_key) ::RegCloseKey(m_key);
        ::RegDeleteTreeA(HKEY_CURRENT_USER, kTestKey);
    }
    void AddText(const char* name, const std::string& data) {
        ASSERT_EQ(::RegSetValueExA(m_key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                                   static_cast<DWORD>(data.size() + 1)),
                  ERROR_SUCCESS);
    }
    HKEY m_key = nullptr;
    PortRoots m_roots;
};

TEST_F(RegistryPorts, ListedInTheRegistrysOrderWithWhatIsNoPortSkipped) {
    // Value names in the order they are added (wine gives the values in name order,
    // Windows in the order they were made): the port numbers are not sorted.
    AddText("\\Device\\Serial0", "COM5");
    AddText("\\Device\\Serial1", "COM3");
    AddText("\\Device\\Serial2", "COM1234567890"); // longer than 10 bytes
    AddText("\\Device\\Serial3", "LPT1");
    const DWORD number = 7;
    ASSERT_EQ(::RegSetValueExA(m_key, "\\Device\\Serial4", 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&number), sizeof number),
              ERROR_SUCCESS);
    AddText("\\Device\\Serial5", "COM12");
    AddText("\\Device\\Serial6", "COM5"); // a number given twice is listed twice
    EXPECT_EQ(ListSerialPorts(m_roots, "COM9"), (std::vector<std::string>{"COM5", "COM3", "COM12", "COM5"}));
}

TEST_F(RegistryPorts, AtMost200PortsAndNoneWithoutTheKey) {
    for (int i = 0; i < 205; ++i)
        AddText(("\\Device\\Serial" + std::to_string(i)).c_str(), "COM" + std::to_string(i % 199 + 1));
    EXPECT_EQ(ListSystemSerialPorts(m_roots).size(), MaxSerialPortNum);

    PortRoots missing;
    missing.serialCommKey = "Software\\KinetraTest\\NoSuchKey";
    missing.currentUser = true;
    EXPECT_TRUE(ListSystemSerialPorts(missing).empty());
    const std::vector<std::string> fallback = FallbackPortList(missing);
    ASSERT_EQ(fallback.size(), 15u);
    EXPECT_EQ(fallback.front(), "COM1");
    EXPECT_EQ(fallback.back(), "COM15");
}

TEST(PortDescriptionWindows, APortWithoutAnAdapterIsDescribedByItsNameAlone) {
    const PortDescription d = DescribePort(PortRoots{}, "COM150");
    EXPECT_TRUE(d.product.empty());
    EXPECT_EQ(PortDescriptionText("COM150", d), "COM150");
    PortDescription adapter;
    adapter.manufacturer = "wch.cn";
    adapter.product = "USB-SERIAL CH340 (COM5)";
    EXPECT_EQ(PortDescriptionText("COM5", adapter), "COM5\nwch.cn USB-SERIAL CH340 (COM5)");
}

} // namespace
} // namespace kinetra
