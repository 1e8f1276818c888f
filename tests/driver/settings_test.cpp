// The two registry values read at load.
#include "fixture.h"
#include "base/debug.h"

namespace vyraim_test {
namespace {

using PluginSettingsTest = PluginTest;

TEST_F(PluginSettingsTest, RegistryDecidesTheDebugFlagsAndSourceAddress) {
  struct Case {
    const char* name;
    bool key;
    bool flags;                 // MebrinDebugFlag present (value 6)
    std::vector<uint8_t> force; // IPSourceForce bytes, empty = absent
    ULONG dbgFlags;
    ULONG sourceForce;
    std::vector<std::string> lines;
  } cases[] = {
      {"no key", false, false, {}, 3, 0,
       {"-->ReadSettings Reg Key Open RC==0xC0000034\n", "<--ReadSettings\n"}},
      {"key without values", true, false, {}, 0x100, 0,
       {"-->ReadSettings Reg Key Open RC==0x0\n", "ReadSettings Reading\n",
        "ReadSettings: DbgFlags read error C0000034\n", "ReadSettings IPSourceForce read error C0000034\n",
        "<--ReadSettings\n"}},
      {"both values", true, true, {10, 1, 1, 1}, 6, Ip(10, 1, 1, 1),
       {"-->ReadSettings Reg Key Open RC==0x0\n", "ReadSettings Reading\n",
        "ReadSettings: DbgFlags 6 type==4\n", "ReadSettings IPSourceForce 101010A\n", "<--ReadSettings\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    km::RegistryDeleteKey(kParameters);
    if (c.key) km::RegistryCreateKey(kParameters);
    if (c.flags) km::RegistrySetDword(kParameters, "MebrinDebugFlag", 6);
    if (!c.force.empty()) km::RegistrySetValue(kParameters, "IPSourceForce", REG_BINARY, c.force);
    km::DebugClear();
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_EQ(MacBlock.DbgFlags, c.dbgFlags);
    EXPECT_EQ(MacBlock.IPSourceForce, c.sourceForce);
    std::vector<std::string> records = km::DebugRecords();
    records.resize(std::min(records.size(), c.lines.size()));
    EXPECT_EQ(records, c.lines);
    Unload();
  }
}

TEST_F(PluginSettingsTest, ShortValueReadsZeroExtendedAndLongValueIsAnError) {
  km::RegistrySetValue(kParameters, "MebrinDebugFlag", REG_BINARY, {0x02});
  km::RegistrySetValue(kParameters, "IPSourceForce", REG_BINARY, {1, 2, 3, 4, 5});
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_EQ(MacBlock.DbgFlags, 2u);
  EXPECT_EQ(MacBlock.IPSourceForce, 0u);
  EXPECT_TRUE(Printed("ReadSettings IPSourceForce read error 80000005\n"));
}

TEST_F(PluginSettingsTest, ReloadStartsFromTheImageDefaults) {
  km::RegistrySetDword(kParameters, "MebrinDebugFlag", 0x20000);
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  Unload();
  km::RegistryDeleteKey(kParameters);
  ASSERT_EQ(Load(), STATUS_SUCCESS);
  EXPECT_EQ(MacBlock.DbgFlags, 3u);
}

}  // namespace
}  // namespace vyraim_test
